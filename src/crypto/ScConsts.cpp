// The message catalogue of the security library and its exception class.
#include "crypto/ScConsts.h"

#include "core/CRClasses.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace ax {

// Lookups use the error code as a plain array index, so each entry must sit at the position of its
// code, as the trailing comments show; a new code needs its text at the matching index. Entry 0 is
// empty, so success has no message. Texts with %s or %d are templates that nothing here fills in:
// ScErrorMessage(seInvalidPacketSize) returns "Packet size %d is invalid" as written, and a caller
// that wants the number in the text must format it and pass the result to a string constructor of
// EScError.
const char* const ScErrorMessages[ScErrorCodeCount] = {
    "",  // 0 seSuccess
    "Internal Error",  // 1 seInternalError
    "Invalid input arguments",  // 2 seInvalidInputArgs
    "Invalid input argument",  // 3 seInvalidInputArg
    "Method is not overridden",  // 4 seNotOverriddenMethod
    "Invalid object class: %s expected instead of %s",  // 5 seInvalidObjectClass
    "Cannot assign a %s to a %s",  // 6 seAssignError
    "Encrypted data is corrupt",  // 7 seInvalidEncData
    "Changing an option is not allowed when the client is open",  // 8 seClientOpened
    "Changing an option is not allowed when the server is open",  // 9 seServerOpened
    "Changing an option is not allowed when the client is closed",  // 10 seClientClosed
    "Changing an option is not allowed when the server is closed",  // 11 seServerClosed
    "Invalid cipher algorithm",  // 12 seInvalidCipherAlgorithm
    "Invalid hash algorithm",  // 13 seInvalidHashAlgorithm
    "Invalid compression algorithm",  // 14 seInvalidCompressionAlgorithm
    "Invalid public key algorithm",  // 15 seInvalidPublicKeyAlgorithm
    "Invalid key exchange algorithm",  // 16 seInvalidKeyExchangeAlgorithm
    "Invalid signature algorithm",  // 17 seInvalidSignatureAlgorithm
    "Unknown hash algorithm",  // 18 seUnknownHashAlgorithm
    "Unknown signature algorithm",  // 19 seUnknownSignatureAlgorithm
    "Compression is not supported",  // 20 seCompressionNotSupported
    "Compressor is not assigned",  // 21 seCompressorNotAssigned
    "Accept timed out",  // 22 seAcceptTimedOut
    "Connection is not secure",  // 23 seConnectionNotSecure
    "Source connection is not secure",  // 24 seSourceConnectionNotSecure
    "Invalid reply code",  // 25 seInvalidReplyCode
    "The %s event handler is not defined",  // 26 seEventHandlerNotDefined
    "Connection is not defined",  // 27 seConnectionNotDefined
    "Channel is not defined",  // 28 seChannelNotDefined
    "Connection timeout expired",  // 29 seConnectionTimeout
    "Cannot send data",  // 30 seCannotSendData
    "Cannot send data to the client",  // 31 seCannotSendClientData
    "Cannot listen on the port for port forwarding",  // 32 seCannotListenPF
    "Host keys not found",  // 33 seHostKeysNotFound
    "Host key not verified",  // 34 seHostKeyNotVerifed
    "Unexpected end of data packet",  // 35 seUnexpectedEOP
    "No packet received",  // 36 seNoPacketReceived
    "Authentication failed",  // 37 seAuthenticationFailed
    "Timeout expired, session has not responded",  // 38 seTimeoutSession
    "The negotiation of key exchange algorithm is failed",  // 39 seVerifyKeyExAlgFailed
    "The verification of the host key is failed",  // 40 seVerifyHostKeyFailed
    "The negotiation of encryption algorithm is failed",  // 41 seVerifyEncAlgFailed
    "The negotiation of compression algorithm is failed",  // 42 seVerifyCompressAlgFailed
    "The negotiation of MAC algorithm is failed",  // 43 seVerifyMacAlgFailed
    "Invalid server version",  // 44 seInvalidServerVersion
    "Server version is not compatible",  // 45 seNotCompatibleServerVersion
    "Packet size %d is invalid",  // 46 seInvalidPacketSize
    "Received padding length exceeds packet size",  // 47 seInvalidPaddingSize
    "User name cannot be empty",  // 48 seEmptyUsername
    "Client is not defined",  // 49 seClientNotDefined
    "Error on opening channel",  // 50 seOpenChannelError
    "Bad key algorithm",  // 51 seBadKeyAlgorithm
    "Channel is not direct",  // 52 seNotDirectChannel
    "Private key not found",  // 53 sePrivateKeyNotFound
    "There is no enough data to read",  // 54 seNotEnoughData
    "Unsupported session type",  // 55 seUnsupportedSessionType
    "Unsupported request type",  // 56 seUnsupportedRequestType
    "Server does not support shell",  // 57 seServerNotSupportShell
    "Client value E is out of range",  // 58 seClientE_OutOfRange
    "Server value F is out of range",  // 59 seServerF_OutOfRange
    "Remote and Direct properties cannot be set together",  // 60 seRemoteAndDirectSet
    "Dynamic and Direct properties cannot be set together",  // 61 seDynamicAndDirectSet
    "Remote and Dynamic properties cannot be set together",  // 62 seRemoteAndDynamicSet
    "Channel opening failed: administratively prohibited",  // 63 seChannelFailedAdministrativelyProhibited
    "Password authentication is not supported",  // 64 sePasswdNotSupported
    "Unknown reply extension type",  // 65 seUnknownReplyExtensionType
    "Unknown file type",  // 66 seUnknownFileType
    "Unknown text hint value",  // 67 seUnknownTextHintValue
    "Unsupported attribute",  // 68 seUnsupportedAttribute
    "Unsupported block mode",  // 69 seUnsupportedBlockMode
    "Unsupported extension name",  // 70 seUnsupportedExtensionName
    "Unsupported file attribute data",  // 71 seUnsupportedFileAttrData
    "Server does not support SFTP",  // 72 seServerNotSupportSFTP
    "Unsupported SFTP operation",  // 73 seUnsupportedSFTPOperation
    "Unknown SFTP client version",  // 74 seUnknownSFTPClientVersion
    "Unknown SFTP server version",  // 75 seUnknownSFTPServerVersion
    "Changing an option is not allowed when the SFTP client is active",  // 76 seSFTPClientActive
    "Invalid file handle",  // 77 seInvalidFileHandle
    "Stream read error",  // 78 seStreamReadError
    "SFTP server error",  // 79 seSFTPServerError
    "Path is not allowed",  // 80 sePathNotAllowed
    "Logon of the impersonated user failed",  // 81 seImpersonationLogonUserFail
    "User impersonation failed",  // 82 seImpersonateUserFail
    "SFTP initialization failed",  // 83 seSFTPInitializationFail
    "Operation is not allowed in non-blocking mode",  // 84 seOperationNotAllowedWhenNonBlocking
    "File download was interrupted",  // 85 seFileDownloadInterrupted
    "File upload was interrupted",  // 86 seFileUploadInterrupted
    "Protocol error: unexpected packet type",  // 87 seUnexpectedPacketType
    "Protocol error: unknown message type",  // 88 seUnknownMessageType
    "Protocol error: unexpected packet",  // 89 seUnexpectedPacket
    "Protocol error: message is invalid",  // 90 seInvalidMessage
    "Protocol error: message length is invalid",  // 91 seInvalidMessageLength
    "Protocol error: message is corrupt",  // 92 seCorruptMessage
    "Socket closed. Cannot receive data",  // 93 seSocketClosed
    "Connection is closed",  // 94 seConnectionClosed
    "Connection is closed with message: %s",  // 95 seConnectionClosedWithMessage
    "Wrong host name",  // 96 seWrongHostname
    "Wrong port number",  // 97 seWrongPort
    "The computed hash verification does not correspond to the recieved",  // 98 seHashVerificationNotCorrespond
    "Cannot write data to socket",  // 99 seCannotWriteSocketData
    "Socket is not connected",  // 100 seSocketNotConnected
    "Invalid Elliptic Curve name",  // 101 seInvalidEllipticCurveName
    "Unknown protocol version",  // 102 seUnknownProtocolVersion
    "Illegal random parameter was received in the ServerHello message",  // 103 seIllegalRandomParameter
    "Illegal session ID parameter was received in the ServerHello message",  // 104 seIllegalSessionIDParameter
    "Illegal Key Share parameters were received in the ServerHello message",  // 105 seIllegalKeyShareParameters
    "The ServerKeyExchange message should not be sent for non-exportable ciphers",  // 106 seErrorServerKeyExchangeNonExportable
    "The server public key from the ServerKeyExchange message is of non-exportable length",  // 107 seErrorServerKeyExchangePublicKey
    "The peer certificate for authentication was not received from the other side",  // 108 sePeerCertificateNotReceived
    "The server certificate for authentication was not received from server",  // 109 seServerCertificateNotReceived
    "Elliptic Curve domain type is not supported",  // 110 seECurveDomainTypeNotSupported
    "The handshake procedure was not completed successfully before application data was received",  // 111 seErrorHandshakeProcedure
    "The pulic key length should be at least 1024 bits",  // 112 seErrorPublicKeyLength
    "The Diffie-Helman key length should be at least 1024 bits",  // 113 seErrorDiffieHelmanKeyLength
    "The other side has sent a failure alert: [%d]",  // 114 seFailureAlert
    "The client and server could not agree on the protocol version to use",  // 115 seNotAgreeOnProtocol
    "Required extension is missing",  // 116 seMissingExtension
    "Only changing from a normal connection to a secure connection is supported",  // 117 seNormalConnectionIsNotSupported
    "The server certificate is not specified",  // 118 seServerCertificateNotSpecified
    "If a certificate is specified, it must have a private key",  // 119 seCertificateMustBePrivate
    "The SSL3 pseudo random function can only output 416 bytes",  // 120 seSsl3PseudoRandomError
    "Invalid operation",  // 121 seInvalidOperation
    "Wrong extension data",  // 122 seWrongExtensionData
    "Invalid renegotiation info",  // 123 seInvalidRenegotiationInfo
    "Renegotiation is denied",  // 124 seRenegotiationDenied
    "Unknown extension class type: %s",  // 125 seUnknownExtensionClass
    "Unsupported extension: %s",  // 126 seUnsupportedExtension
    "Received extension is duplicated",  // 127 seReceivedExtensionDuplicated
    "Invalid SSL server behaviour - data was sent after the shutdown alert",  // 128 seDataSentAfterShutdown
    "Session Ticket extension is denied",  // 129 seSessionTicketDenied
    "Source client does not have Session ticket",  // 130 seSourceSessionTicketAbsent
    "Extension class is duplicated: %s",  // 131 seExtensionClassDuplicated
    "The certificate does not correspond to the received Certificate Request",  // 132 seCertificateNotCorrespondToCertificateRequest
    "The certificate does not correspond to the required signature algorithms",  // 133 seCertificateNotCorrespondToRequiredSignatureAlgorithms
    "Invalid Signature Scheme algorithm",  // 134 seInvalidSignatureSchemeAlgorithm
    "Client must not use cookies in its initial ClientHello",  // 135 seCookiesInInitialClientHello
    "SSL negotiation command is failed",  // 136 seSSLNegotiationCommandFailed
    "The Extended Master Secret mode is required",  // 137 seExtendedMasterSecretModeRequired
    "KEx named group is duplicated",  // 138 seDuplicateKExNamedGroup
    "Sesion ticket time expired",  // 139 seSesionTicketTimeExpired
    "CryptoAPI storage does not support users",  // 140 seCryptoAPIStorageNotSupportUsers
    "CryptoAPI storage does not support CRLs",  // 141 seCryptoAPIStorageNotSupportCRLs
    "%s is not ready",  // 142 seObjNotReady
    "Key is not ready",  // 143 seKeyNotReady
    "Key is broken",  // 144 seBrokenKey
    "Storage is no set",  // 145 seStorageNoSet
    "Invalid PKCS1 padding, data is corrupt",  // 146 seIPCorruptData
    "Hash cannot be changed after write",  // 147 seHashChangedAfterWrite
    "Value positive overflow",  // 148 sePositiveOverflow
    "Value negative underflow",  // 149 seNegativeUnderflow
    "The BigInteger value has no inverse",  // 150 seValueHasNoInverse
    "Radix must be in following range: [2..36]",  // 151 seInvalidBigIntegerRadix
    "BitCount must be divisible 128",  // 152 seBitCountMultiple
    "Use the GenerateEC method to generate ECC key",  // 153 seUseGenerateECMethod
    "Only positive exponent is allowed",  // 154 seNotPositiveExponents
    "CSP error: %s",  // 155 seCSPError
    "KeyFormat is not compatible with the PublicKeyOnly mode",  // 156 seNotCompatibleFormatWithPublicKeyOnly
    "Key format is not compatible with the Elliptic Curve key",  // 157 seNotCompatibleFormatWithECKey
    "KeyFormat does not support Passphrase",  // 158 seNotCompatibleFormatWithPassphrase
    "KeyFormat does not support Comments",  // 159 seNotCompatibleFormatWithComment
    "Name cannot be empty",  // 160 seNullName
    "The data can not be signed by a non private key",  // 161 seCannotSignData
    "The data can not be decrypted by a non private key",  // 162 seCannotDecryptData
    "The data can not be encrypted by a DSA key",  // 163 seDSACannotEncrypt
    "The data can not be encrypted by a EC key",  // 164 seECCannotEncrypt
    "This cipher algorithm is not supported",  // 165 seCipherNotSupported
    "Public key authentication is not permitted for this user",  // 166 seKeyAuthNotSupported
    "Wrong data format",  // 167 seWrongDataFormat
    "Object not found",  // 168 seObjectNotFound
    "Key path not found",  // 169 seKeyPathNotFound
    "An object named %s already exists",  // 170 seObjectAlreadyExists
    "Key not private",  // 171 seKeyNotPrivate
    "Object name missing",  // 172 seObjNameMissing
    "Object name is duplicated",  // 173 seDuplicateObjName
    "User name missing",  // 174 seUserNameMissing
    "User name is duplicated",  // 175 seDuplicateUserName
    "Certificate name missing",  // 176 seCertificateNameMissing
    "Certificate name is duplicated",  // 177 seDuplicateCertificateName
    "Certificate not exists",  // 178 seCertificateNotExists
    "Certificate is not ready",  // 179 seCertificateNotReady
    "CRL is not ready",  // 180 seCRLNotReady
    "Exponent length is too large",  // 181 seLargeExpLength
    "The certificate is not valid",  // 182 seCertificateNotValid
    "The certificate is not within its validity period",  // 183 seCertNotValidityPeriod
    "The basic constraints of the certificate are not valid, or they are missing",  // 184 seCertCANotValid
    "The certificate key usage extension is not valid",  // 185 seCertKeyUsageNotValid
    "The certificate issuer is not equal to the parent certificate subject",  // 186 seIssuerNotEqualSubject
    "The certificate subject name is not complies the server DNS name",  // 187 seInvalidSubjectName
    "The certificate is not trusted by the trust provider",  // 188 seCertNotTrusted
    "The certificate signature is not valid",  // 189 seCertSignatureNotValid
    "The certificate has insecure signature",  // 190 seInsecureSignature
    "The certificate has forbidden signature",  // 191 seForbiddenSignature
    "The certificate policies extension is not valid",  // 192 seInvalidPolicies
    "The certificate contains unknown critical extension",  // 193 seUnknownCriticalExtension
    "The CRL is not found",  // 194 seCRLNotFound
    "The CRL is not valid",  // 195 seCRLIsNotValid
    "The certificate is revoked",  // 196 seCertificateIsRevoked
    "Object is not a certificate",  // 197 seNonCertificate
    "Storage name cannot be empty",  // 198 seEmptyStorageName
    "Error on requesting the certificate issuer",  // 199 seErrorRequestingIssuer
    "Error on requesting the certificate subject",  // 200 seErrorRequestingSubject
    "Cannot find the certificate",  // 201 seCannotFindCertificate
    "Bad key data",  // 202 seBadKeyData
    "An error occurred when signing data: %s",  // 203 seErrorSigningData
    "An error occurred when verifying data: %s",  // 204 seErrorVerifyingData
    "An error occurred when encrypting data: %s",  // 205 seErrorEncryptingData
    "Unable to find the certificate chain",  // 206 seUnableFindCertChain
    "Unable to verify the certificate",  // 207 seUnableVerifyCert
    "Distinguished name %s not found",  // 208 seDistinguishedNameNotFound
    "Ceritificate's storage cannot be changed",  // 209 seCertStorageCannotBeChanged
    "Wrong certificate context",  // 210 seWrongCertContext
    "Wrong CRL context",  // 211 seWrongCRLContext
    "Certificate key cannot be changed",  // 212 seCertKeyCannotBeChanged
    "Cannot open registry",  // 213 seCannotOpenRegistry
    "Cannot find provider name",  // 214 seCannotFindProviderName
    "Cannot change read-only storage",  // 215 seChangingReadOnlyStorage
    "Unknown algorithm %s",  // 216 seUnknownAlgorithm
    "Unknown mask generation function identifier",  // 217 seUnknownMGFId
    "Padding mode is improper",  // 218 seImproperPaddingMode
    "Object is read-only and cannot be changed",  // 219 seChangingReadOnlyObject
    "Error on Non-Adjacent Form comptuting",  // 220 sewNAFError
    "Point is Infinitive",  // 221 sePointInfinitive
    "Unknown EC parameters format",  // 222 seUnknownECParametersFormat
    "Unsupported EC parameters",  // 223 seUnsupportedECParameters
    "Unknown Elliptic Curve identifier",  // 224 seUnknownEllipticCurveId
    "ECCryptography is not initialized",  // 225 seECCryptographyNotInitialized
    "Wrong Elliptic Curve point format",  // 226 seWrongECPointFormat
    "Wrong Elliptic Curves parameters",  // 227 seWrongEllipticCurvesParameters
    "This PreHash type is not supported",  // 228 sePreHashTypeNotSupported
    "Wrong PKCS #12 format",  // 229 seWrongPKCS12Context
    "PKCS #12 data is broken",  // 230 sePKCS12DataBroken
    "CertificateSign is not set",  // 231 seCertificateSignNotSet
    "CertificateEnc is not set",  // 232 seCertificateEncNotSet
    "Password not specified",  // 233 sePasswordNotSpecified
    "Unsupported key encryption",  // 234 seUnsupportedKeyEncryption
    "Unsupported BCrypt parameters",  // 235 seUnsupportedBCryptParameters
    "Unexpected end of storage item content",  // 236 seUnexpectedEndStorageContent
    "Empty file extension is not supported",  // 237 seEmptyFileExtension
    "Value cannot be converted to specified data type",  // 238 seCannotConvert
    "Choice lexem is not defined",  // 239 seChoiceLexemNotDefined
    "Data type is already set",  // 240 seDataTypeIsSet
    "Lexem '%s' not found",  // 241 seLexemNotFound
    "The certificate does not correspond to the recipient",  // 242 seCertificateNotCorrespondToRecipient
    "The subject key identifier cannot be empty",  // 243 seNullSubjectKeyIdentifier
    "Storage and certificate are not set",  // 244 seStorageAndCertNoSet
    "The certificate is not defined",  // 245 seCertificateNotDefined
    "Unknown certificate format",  // 246 seUnknownCertFormat
    "Content data not found",  // 247 seContentDataNotFound
    "Signature not found",  // 248 seSignatureNotFound
    "Invalid identifier type",  // 249 seInvalidIdentifierType
    "Invalid recipient info type",  // 250 seInvalidRecipientInfo
    "Recipient info type is not supported",  // 251 seRecipientInfoNotSupported
    "Encryption algorithm is read-only",  // 252 seEncryptionAlgorithmReadOnly
    "Data must be encrypted before encoding",  // 253 seDataNotEncrypted
    "Data must be signed before encoding",  // 254 seDataNotSigned
    "The message should not be encrypted because the certificate key length should be at least 1024 bits",  // 255 seSmallCertificateKeyLength
    "Recipient Info matching the specified certificate not found in the Recipient Infos list",  // 256 seRecipientInfoNotFound
    "The signature is corrupt or invalid",  // 257 seInvalidSignature
    "The signer information does not contain the stored message digest",  // 258 seMessageDigestNotExists
    "Data integrity of the message signer information is not verified",  // 259 seInvalidMessageDigest
    "Attribute cannot be included",  // 260 seAttributeCannotBeIncluded
    "Data type is not signed data type",  // 261 seNotSignedData
    "Data type is not enveloped data type",  // 262 seNotEnvelopedData
    "Changing an option is not allowed when the FTP client is active",  // 263 seFTPClientActive
    "FTP client is not connected",  // 264 seFTPClientNotConnected
    "FTP server error",  // 265 seFTPServerError
    "Invalid port format",  // 266 seFTPInvalidPortFormat
    "FTP operation cancelled",  // 267 seFTPOperationCancelled
    "Passive mode cannot be turned off while UseNATFastConnection is set",  // 268 seFTPSetNoPassiveModeWithUseNATFastConnection
    "UseExtendedDataAddress cannot be turned off for IPv6",  // 269 seFTPSetUseExtendedDataAddressWithIPv6
    "UseExtendedDataAddress cannot be set while UseNATFastConnection is set",  // 270 seFTPSetUseExtendedDataAddressWithUseNATFastConnection
    "UseClearingControlChannel cannot be set without TLS",  // 271 seFTPSetUseClearingControlChannelWithNoTLS
    "EncryptDataChannel cannot be set without TLS",  // 272 seFTPSetEncryptDataChannelWithNoTLS
    "EncryptDataChannel cannot be set after the CCC command",  // 273 seFTPSetEncryptDataChannelAfterCCC
    "The encryption settings of the servers are not compatible",  // 274 seFTPEncryptionNoCompatibility
    "Site-to-site transfer is not allowed while UseNATFastConnection is set",  // 275 seFTPSiteToSiteWhenNATFastConnection
    "The IP versions of the servers are different",  // 276 seFTPIPVersionsDifferent
    "The transfer modes of the servers are different",  // 277 seFTPTransferModesDifferent
    "The data protection settings of the servers are different",  // 278 seFTPDataProtectionDifferent
    "The SSCN command is not supported",  // 279 seFTPSSCNNotSupported
    "Start position can not be more than Size",  // 280 seStartPositionMoreSize
    "Start position can not be more than End",  // 281 seStartPositionMoreEnd
    "Start position can not be more than Position",  // 282 seStartPositionMorePosition
    "Position can not be more than Size",  // 283 sePositionMoreSize
    "Consumed position can not be less than Position",  // 284 seConsumedPositionLessPosition
    "Examined position can not be less than Consumed",  // 285 seExaminedPositionLessConsumed
    "Position was changed",  // 286 sePositionChanged
    "Size can not be changed",  // 287 seSizeCanNotBeChanged
    "SMTP server error",  // 288 seSMTPServerError
    "Changing an option is not allowed when the SMTP client is active",  // 289 seSMTPClientActive
    "SMTP client is not connected",  // 290 seSMTPClientNotConnected
    "Attachment cannot be encoded when the transfer encoding is set",  // 291 seAttachCannotBeEncodedWhenTransferEncodingSet
    "SASL mechanism is not ready",  // 292 seSASLNotReady
    "SASL mechanism is not supported",  // 293 seSASLNotSupported
    "SASL mechanism is required",  // 294 seSASLMechanismRequired
    "Unknown one-time password method",  // 295 seUnknownOTPMethod
    "Client identifier is not defined",  // 296 seClientIdNotDefined
    "Client secret is not defined",  // 297 seClientSecretNotDefined
    "Malformed authorization response",  // 298 seMalformedAuthResponse
    "OAuth 2.0 authorization error: %s",  // 299 seOAUTH2AuthorizationError
    "Timeout expired without receiving a message",  // 300 seTimeoutWithoutReceivingMessage
    "Property %s is not defined",  // 301 sePropertyNotDefined
    "A name of the certificate is not permitted by the name constraints of its issuers",  // 302 seNameConstraintsViolated
    "The revocation status of the certificate was not checked",  // 303 seRevocationNotChecked
    "A key identifier extension of the certificate is marked critical",  // 304 seCriticalKeyIdentifier
    "A key identifier extension of the certificate is missing",  // 305 seMissingKeyIdentifier
    "The basic constraints of the CA certificate are not marked critical",  // 306 seNonCriticalBasicConstraints
    "The certificate allows certificate signing but is not a CA",  // 307 seKeyCertSignWithoutCA
    "The certificate names two different signature algorithms",  // 308 seSignatureAlgorithmMismatch
    "The CA certificate has an empty subject",  // 309 seEmptyCASubject
    "The certificate has an empty subject and its alternative name is not marked critical",  // 310 seNonCriticalAltNameForEmptySubject
    "The certificate key has explicit elliptic curve parameters",  // 311 seExplicitCurveParameters
    "The CRL number extension is marked critical",  // 312 seCriticalCRLNumber
    "The certificate policies of the chain need more work to check than is allowed",  // 313 seExcessivePolicies
    "The public key is larger than is allowed",  // 314 seLargePublicKey
};

// Maps a code to its catalogue text and never fails. A code outside the table gives an empty
// string rather than a null pointer, so callers can pass the result straight to a string or an
// exception without checking it.
const char* ScErrorMessage(TScErrorCode Code) noexcept {
  // The code is turned into a signed 32-bit integer so that a negative value, which an
  // out-of-range cast into the enum could carry, is caught by the lower bound below.
  const int32_t I = int32_t(Code);
  // The range check covers both ends. For example, -1 and ScErrorCodeCount (315 with the entries
  // listed) both give "", while 46 gives the packet-size template.
  return (I >= 0 && I < ScErrorCodeCount) ? ScErrorMessages[I] : "";
}

// Takes the exception text from the catalogue for Code, so its Message() is the unformatted
// template for codes whose text has placeholders.
EScError::EScError(TScErrorCode Code)
    : Exception(ScErrorMessage(Code)), ErrorCode(Code) {}

// When only text is given, the code defaults to seInternalError (1), so anything that tests
// ErrorCode treats a free-text error as internal.
EScError::EScError(std::string Msg)
    : Exception(std::move(Msg)), ErrorCode(seInternalError) {}

// Keeps caller-formatted text together with a specific code. This is the way to raise, for
// example, seInvalidPacketSize with the actual size substituted into the message.
EScError::EScError(std::string Msg, TScErrorCode Code)
    : Exception(std::move(Msg)), ErrorCode(Code) {}

// Produces a new EScError with the same message and code. Only those two pieces of state are
// carried over, and the result is always of type EScError itself.
std::unique_ptr<EScError> EScError::Clone() const {
  // Built through the single-string constructor, which sets ErrorCode to seInternalError. The next
  // line must therefore overwrite it, or every clone would report code 1 whatever the original
  // held.
  auto R = std::make_unique<EScError>(Message());
  R->ErrorCode = ErrorCode;
  return R;
}

namespace {

// Pairs a class name with the function that clones exceptions of that class. The name is stored as
// an owned std::string, so the caller's character pointer does not need to outlive the
// registration.
struct TCloneEntry {
  std::string ClassName;
  TScExceptionCloneFunc Fn;
};

// The registered cloners; filled by unit initialisations, read afterwards.
struct TCloneRegistry {
  // Serialises every read and write of Entries, since registration, removal and lookup may happen
  // on different threads.
  std::mutex Lock;
  // Searched linearly by exact, case-sensitive name. RegisterScExceptionClone replaces the
  // function of an existing name instead of adding a second entry, so each name occurs at most
  // once.
  std::vector<TCloneEntry> Entries;
};

// The registry is a function-local static, built on the first call with thread-safe
// initialisation. Unit initialisations can therefore register cloners in any order without
// depending on the construction order of globals across source files.
TCloneRegistry& CloneRegistry() {
  static TCloneRegistry R;
  return R;
}

}  // namespace

// Registers or replaces the cloner for ClassName. A null name or a null function is ignored
// without any error.
void RegisterScExceptionClone(const char* ClassName, TScExceptionCloneFunc Fn) {
  // These early returns keep null entries out of the registry, so a function found by lookup can
  // always be called.
  if (!ClassName || !Fn) return;
  TCloneRegistry& R = CloneRegistry();
  std::lock_guard<std::mutex> G(R.Lock);
  // If the name is already present, its function is swapped in place and the entry keeps its
  // position. Registering the same name twice leaves one entry holding the later function.
  for (TCloneEntry& E : R.Entries)
    if (E.ClassName == ClassName) {
      E.Fn = Fn;
      return;
    }
  // A new name is appended, with the name copied into the entry.
  R.Entries.push_back({ClassName, Fn});
}

// Removes the cloner for ClassName. A null name, or a name that was never registered, leaves the
// registry unchanged. After removal, exceptions of that class are cloned by the generic fallback
// in CloneScException.
void UnregisterScExceptionClone(const char* ClassName) {
  if (!ClassName) return;
  TCloneRegistry& R = CloneRegistry();
  std::lock_guard<std::mutex> G(R.Lock);
  for (size_t I = 0; I < R.Entries.size(); ++I)
    if (R.Entries[I].ClassName == ClassName) {
      // erase shifts the later entries down one place, which would throw the index off. The loop
      // is safe only because it returns straight afterwards, so at most one entry is removed,
      // which matches the one-entry-per-name rule.
      R.Entries.erase(R.Entries.begin() + std::ptrdiff_t(I));
      return;
    }
}

// Makes an owned copy of an exception, for example to hand it to another thread or keep it after
// the original is gone. A null pointer gives null. The exact type of the result depends on which
// of the branches below matches.
std::unique_ptr<Exception> CloneScException(const std::exception* E) {
  if (!E) return nullptr;
  const auto* AxE = dynamic_cast<const Exception*>(E);
  // An exception that is not derived from ax::Exception, such as a standard library one, becomes a
  // plain Exception that keeps only its what() text, so its original type and any extra fields are
  // lost.
  if (!AxE) return std::make_unique<Exception>(E->what());
  // Dispatch goes by the name that the exception's class type reports, not by dynamic_cast. A
  // class derived from EScError with its own name therefore does not match the next test; it goes
  // to the registry instead.
  const char* Name = AxE->ClassType()->Name;
  // EScError is handled directly rather than through the registry, so it is cloned correctly even
  // if nothing has been registered.
  if (std::strcmp(Name, "EScError") == 0)
    return static_cast<const EScError*>(AxE)->Clone();
  // The cloner is copied out of the registry while the lock is held, and it is called only after
  // the lock is released. Because std::mutex is not recursive, a cloner that registers or
  // unregisters cloners would otherwise deadlock, and other threads would be blocked for the whole
  // clone.
  TScExceptionCloneFunc Fn = nullptr;
  {
    TCloneRegistry& R = CloneRegistry();
    std::lock_guard<std::mutex> G(R.Lock);
    for (const TCloneEntry& Entry : R.Entries)
      if (Entry.ClassName == Name) {
        Fn = Entry.Fn;
        break;
      }
  }
  // A registered cloner receives the exception by reference and returns the new object. Ownership
  // of that object passes to the caller through the unique_ptr.
  if (Fn) return Fn(*AxE);
  // The run time's own classes (ArgumentException, InvalidDataException,
  // InvalidOperationException, JSONException, OperationCanceledException)
  // keep their class; any other becomes a plain Exception.
  return CloneException(AxE);
}

}  // namespace ax
