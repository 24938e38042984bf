// The security library's error codes, their message catalogue and the
// library's exception class EScError. They live in this layer because the
// big integers raise them too; the security library builds on it.
//
// Every failure the library detects itself is raised as EScError with a code;
// the code selects a fixed English text from ScErrorMessages, so code and text
// always agree. Sites that need details in the text format the code's text as
// a pattern and still attach the code (CreateFmt).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "rtl/Exceptions.h"
#include "rtl/SysUtils.h"

namespace ax {

enum TScErrorCode : uint16_t {
  seSuccess,  // 0
  seInternalError,
  seInvalidInputArgs,
  seInvalidInputArg,
  seNotOverriddenMethod,
  seInvalidObjectClass,
  seAssignError,
  seInvalidEncData,
  seClientOpened,
  seServerOpened,
  seClientClosed,  // 10
  seServerClosed,
  seInvalidCipherAlgorithm,
  seInvalidHashAlgorithm,
  seInvalidCompressionAlgorithm,
  seInvalidPublicKeyAlgorithm,
  seInvalidKeyExchangeAlgorithm,
  seInvalidSignatureAlgorithm,
  seUnknownHashAlgorithm,
  seUnknownSignatureAlgorithm,
  seCompressionNotSupported,  // 20
  seCompressorNotAssigned,
  seAcceptTimedOut,
  seConnectionNotSecure,
  seSourceConnectionNotSecure,
  seInvalidReplyCode,
  seEventHandlerNotDefined,
  seConnectionNotDefined,
  seChannelNotDefined,
  seConnectionTimeout,
  seCannotSendData,  // 30
  seCannotSendClientData,
  seCannotListenPF,
  seHostKeysNotFound,
  seHostKeyNotVerifed,
  seUnexpectedEOP,
  seNoPacketReceived,
  seAuthenticationFailed,
  seTimeoutSession,
  seVerifyKeyExAlgFailed,
  seVerifyHostKeyFailed,  // 40
  seVerifyEncAlgFailed,
  seVerifyCompressAlgFailed,
  seVerifyMacAlgFailed,
  seInvalidServerVersion,
  seNotCompatibleServerVersion,
  seInvalidPacketSize,
  seInvalidPaddingSize,
  seEmptyUsername,
  seClientNotDefined,
  seOpenChannelError,  // 50
  seBadKeyAlgorithm,
  seNotDirectChannel,
  sePrivateKeyNotFound,
  seNotEnoughData,
  seUnsupportedSessionType,
  seUnsupportedRequestType,
  seServerNotSupportShell,
  seClientE_OutOfRange,
  seServerF_OutOfRange,
  seRemoteAndDirectSet,  // 60
  seDynamicAndDirectSet,
  seRemoteAndDynamicSet,
  seChannelFailedAdministrativelyProhibited,
  sePasswdNotSupported,
  seUnknownReplyExtensionType,
  seUnknownFileType,
  seUnknownTextHintValue,
  seUnsupportedAttribute,
  seUnsupportedBlockMode,
  seUnsupportedExtensionName,  // 70
  seUnsupportedFileAttrData,
  seServerNotSupportSFTP,
  seUnsupportedSFTPOperation,
  seUnknownSFTPClientVersion,
  seUnknownSFTPServerVersion,
  seSFTPClientActive,
  seInvalidFileHandle,
  seStreamReadError,
  seSFTPServerError,
  sePathNotAllowed,  // 80
  seImpersonationLogonUserFail,
  seImpersonateUserFail,
  seSFTPInitializationFail,
  seOperationNotAllowedWhenNonBlocking,
  seFileDownloadInterrupted,
  seFileUploadInterrupted,
  seUnexpectedPacketType,
  seUnknownMessageType,
  seUnexpectedPacket,
  seInvalidMessage,  // 90
  seInvalidMessageLength,
  seCorruptMessage,
  seSocketClosed,
  seConnectionClosed,
  seConnectionClosedWithMessage,
  seWrongHostname,
  seWrongPort,
  seHashVerificationNotCorrespond,
  seCannotWriteSocketData,
  seSocketNotConnected,  // 100
  seInvalidEllipticCurveName,
  seUnknownProtocolVersion,
  seIllegalRandomParameter,
  seIllegalSessionIDParameter,
  seIllegalKeyShareParameters,
  seErrorServerKeyExchangeNonExportable,
  seErrorServerKeyExchangePublicKey,
  sePeerCertificateNotReceived,
  seServerCertificateNotReceived,
  seECurveDomainTypeNotSupported,  // 110
  seErrorHandshakeProcedure,
  seErrorPublicKeyLength,
  seErrorDiffieHelmanKeyLength,
  seFailureAlert,
  seNotAgreeOnProtocol,
  seMissingExtension,
  seNormalConnectionIsNotSupported,
  seServerCertificateNotSpecified,
  seCertificateMustBePrivate,
  seSsl3PseudoRandomError,  // 120
  seInvalidOperation,
  seWrongExtensionData,
  seInvalidRenegotiationInfo,
  seRenegotiationDenied,
  seUnknownExtensionClass,
  seUnsupportedExtension,
  seReceivedExtensionDuplicated,
  seDataSentAfterShutdown,
  seSessionTicketDenied,
  seSourceSessionTicketAbsent,  // 130
  seExtensionClassDuplicated,
  seCertificateNotCorrespondToCertificateRequest,
  seCertificateNotCorrespondToRequiredSignatureAlgorithms,
  seInvalidSignatureSchemeAlgorithm,
  seCookiesInInitialClientHello,
  seSSLNegotiationCommandFailed,
  seExtendedMasterSecretModeRequired,
  seDuplicateKExNamedGroup,
  seSesionTicketTimeExpired,
  seCryptoAPIStorageNotSupportUsers,  // 140
  seCryptoAPIStorageNotSupportCRLs,
  seObjNotReady,
  seKeyNotReady,
  seBrokenKey,
  seStorageNoSet,
  seIPCorruptData,
  seHashChangedAfterWrite,
  sePositiveOverflow,
  seNegativeUnderflow,
  seValueHasNoInverse,  // 150
  seInvalidBigIntegerRadix,
  seBitCountMultiple,
  seUseGenerateECMethod,
  seNotPositiveExponents,
  seCSPError,
  seNotCompatibleFormatWithPublicKeyOnly,
  seNotCompatibleFormatWithECKey,
  seNotCompatibleFormatWithPassphrase,
  seNotCompatibleFormatWithComment,
  seNullName,  // 160
  seCannotSignData,
  seCannotDecryptData,
  seDSACannotEncrypt,
  seECCannotEncrypt,
  seCipherNotSupported,
  seKeyAuthNotSupported,
  seWrongDataFormat,
  seObjectNotFound,
  seKeyPathNotFound,
  seObjectAlreadyExists,  // 170
  seKeyNotPrivate,
  seObjNameMissing,
  seDuplicateObjName,
  seUserNameMissing,
  seDuplicateUserName,
  seCertificateNameMissing,
  seDuplicateCertificateName,
  seCertificateNotExists,
  seCertificateNotReady,
  seCRLNotReady,  // 180
  seLargeExpLength,
  seCertificateNotValid,
  seCertNotValidityPeriod,
  seCertCANotValid,
  seCertKeyUsageNotValid,
  seIssuerNotEqualSubject,
  seInvalidSubjectName,
  seCertNotTrusted,
  seCertSignatureNotValid,
  seInsecureSignature,  // 190
  seForbiddenSignature,
  seInvalidPolicies,
  seUnknownCriticalExtension,
  seCRLNotFound,
  seCRLIsNotValid,
  seCertificateIsRevoked,
  seNonCertificate,
  seEmptyStorageName,
  seErrorRequestingIssuer,
  seErrorRequestingSubject,  // 200
  seCannotFindCertificate,
  seBadKeyData,
  seErrorSigningData,
  seErrorVerifyingData,
  seErrorEncryptingData,
  seUnableFindCertChain,
  seUnableVerifyCert,
  seDistinguishedNameNotFound,
  seCertStorageCannotBeChanged,
  seWrongCertContext,  // 210
  seWrongCRLContext,
  seCertKeyCannotBeChanged,
  seCannotOpenRegistry,
  seCannotFindProviderName,
  seChangingReadOnlyStorage,
  seUnknownAlgorithm,
  seUnknownMGFId,
  seImproperPaddingMode,
  seChangingReadOnlyObject,
  sewNAFError,  // 220
  sePointInfinitive,
  seUnknownECParametersFormat,
  seUnsupportedECParameters,
  seUnknownEllipticCurveId,
  seECCryptographyNotInitialized,
  seWrongECPointFormat,
  seWrongEllipticCurvesParameters,
  sePreHashTypeNotSupported,
  seWrongPKCS12Context,
  sePKCS12DataBroken,  // 230
  seCertificateSignNotSet,
  seCertificateEncNotSet,
  sePasswordNotSpecified,
  seUnsupportedKeyEncryption,
  seUnsupportedBCryptParameters,
  seUnexpectedEndStorageContent,
  seEmptyFileExtension,
  seCannotConvert,
  seChoiceLexemNotDefined,
  seDataTypeIsSet,  // 240
  seLexemNotFound,
  seCertificateNotCorrespondToRecipient,
  seNullSubjectKeyIdentifier,
  seStorageAndCertNoSet,
  seCertificateNotDefined,
  seUnknownCertFormat,
  seContentDataNotFound,
  seSignatureNotFound,
  seInvalidIdentifierType,
  seInvalidRecipientInfo,  // 250
  seRecipientInfoNotSupported,
  seEncryptionAlgorithmReadOnly,
  seDataNotEncrypted,
  seDataNotSigned,
  seSmallCertificateKeyLength,
  seRecipientInfoNotFound,
  seInvalidSignature,
  seMessageDigestNotExists,
  seInvalidMessageDigest,
  seAttributeCannotBeIncluded,  // 260
  seNotSignedData,
  seNotEnvelopedData,
  seFTPClientActive,
  seFTPClientNotConnected,
  seFTPServerError,
  seFTPInvalidPortFormat,
  seFTPOperationCancelled,
  seFTPSetNoPassiveModeWithUseNATFastConnection,
  seFTPSetUseExtendedDataAddressWithIPv6,
  seFTPSetUseExtendedDataAddressWithUseNATFastConnection,  // 270
  seFTPSetUseClearingControlChannelWithNoTLS,
  seFTPSetEncryptDataChannelWithNoTLS,
  seFTPSetEncryptDataChannelAfterCCC,
  seFTPEncryptionNoCompatibility,
  seFTPSiteToSiteWhenNATFastConnection,
  seFTPIPVersionsDifferent,
  seFTPTransferModesDifferent,
  seFTPDataProtectionDifferent,
  seFTPSSCNNotSupported,
  seStartPositionMoreSize,  // 280
  seStartPositionMoreEnd,
  seStartPositionMorePosition,
  sePositionMoreSize,
  seConsumedPositionLessPosition,
  seExaminedPositionLessConsumed,
  sePositionChanged,
  seSizeCanNotBeChanged,
  seSMTPServerError,
  seSMTPClientActive,
  seSMTPClientNotConnected,  // 290
  seAttachCannotBeEncodedWhenTransferEncodingSet,
  seSASLNotReady,
  seSASLNotSupported,
  seSASLMechanismRequired,
  seUnknownOTPMethod,
  seClientIdNotDefined,
  seClientSecretNotDefined,
  seMalformedAuthResponse,
  seOAUTH2AuthorizationError,
  seTimeoutWithoutReceivingMessage,  // 300
  sePropertyNotDefined,
  seNameConstraintsViolated,
  seRevocationNotChecked,
  seCriticalKeyIdentifier,
  seMissingKeyIdentifier,
  seNonCriticalBasicConstraints,
  seKeyCertSignWithoutCA,
  seSignatureAlgorithmMismatch,
  seEmptyCASubject,
  seNonCriticalAltNameForEmptySubject,
  seExplicitCurveParameters,
  seCriticalCRLNumber,
  seExcessivePolicies,
  seLargePublicKey,
};

// Number of values of TScErrorCode (0 .. seLargePublicKey).
constexpr int32_t ScErrorCodeCount = int32_t(seLargePublicKey) + 1;

// One text per code; entry 0 (seSuccess) is empty. Some texts are patterns
// with %s or %d placeholders.
extern const char* const ScErrorMessages[ScErrorCodeCount];

// The text of Code; the empty text for a value outside the enumeration.
const char* ScErrorMessage(TScErrorCode Code) noexcept;

class EScError : public Exception {
  AX_CLASS(EScError, Exception)
 public:
  // Create: the message is the code's text.
  explicit EScError(TScErrorCode Code);
  // CreateMsg: a message of the caller's own, with the code seInternalError.
  explicit EScError(std::string Msg);
  // A message already formatted from the code's pattern, with that code.
  EScError(std::string Msg, TScErrorCode Code);

  static EScError CreateMsg(std::string Msg) { return EScError(std::move(Msg)); }
  // Message := Format(Fmt, Args) (Fmt is normally the code's own text).
  static EScError CreateFmt(const std::string& Fmt, std::initializer_list<TVarRec> Args,
                            TScErrorCode Code) {
    return EScError(Format(Fmt, Args), Code);
  }

  // A new EScError with the same message and code.
  std::unique_ptr<EScError> Clone() const;

  TScErrorCode ErrorCode = seSuccess;
};

// Re-creates a caught exception for handing to another thread: a new object of
// the same kind with the same data, owned by the caller; nullptr for nullptr.
// Classes are matched by their exact class name: EScError is cloned with its
// code; the classes registered with RegisterScExceptionClone are re-created by
// their cloner; any other exception becomes the base Exception with the same
// message (a descendant of a listed class included, so its extra data is lost).
std::unique_ptr<Exception> CloneScException(const std::exception* E);

// Makes CloneScException re-create exceptions whose exact class name is
// ClassName with Fn. Layers above this one (sockets, HTTP, WebSocket, JSON,
// pipes) register their exception classes in their unit initialisation.
using TScExceptionCloneFunc = std::unique_ptr<Exception> (*)(const Exception& E);
void RegisterScExceptionClone(const char* ClassName, TScExceptionCloneFunc Fn);
void UnregisterScExceptionClone(const char* ClassName);

// A file extension (with its leading dot) and its MIME type.
struct TScMimeTypeSpec {
  const char* Extension;
  const char* MimeType;
};
constexpr int ScMimeTypeCount = 384;
extern const TScMimeTypeSpec ScMimeTypes[ScMimeTypeCount];

// The dictionary of RFC 2289, in its order.
constexpr int ScOTPWordCount = 2048;
extern const char* const ScOTPWords[ScOTPWordCount];

}  // namespace ax
