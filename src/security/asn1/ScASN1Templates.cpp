// The template catalogue: the text of every TScASN1Description. Recurring
// structures are written once and joined into the texts on first use.
#include <string>
#include <vector>

#include "security/asn1/ScASN1.h"
#include "crypto/ScConsts.h"

namespace ax {

namespace {

std::vector<std::string> MakeTemplateTexts() {
  // Recurring pieces, each written once.
  // AlgorithmIdentifier
  const std::string AlgId = std::string("SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY}");
  // Name (RDNSequence)
  const std::string Name = std::string("SEQ[] {\"Attrs\" SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}}");
  // Time
  const std::string Time = std::string("CHOICE {UTCTIME, GENTIME}");
  // Extensions
  const std::string Exts = std::string("SEQ[] {SEQ {\"ExtnID\" OID, \"Critical\" OPTIONAL BOOL, \"ExtnValue\" OCTSTR}}");
  // SET OF Attribute
  const std::string Attrs = std::string("SET[] {SEQ {\"Type\" OID, \"Values\" SET[] {\"Value\" ANY}}}");
  // GeneralName
  const std::string GN = std::string("CHOICE {\"OtherName\" [0] IMPLICIT SEQ {\"TypeId\" OID, \"Value\" [0] ANY},\"Rfc822Name\" [1] IMPLICIT IA5STR,\"DNSName\" [2] IMPLICIT IA5STR,\"X400Address\" [3] IMPLICIT SEQ {ANY},\"DirectoryName\" [4] ") + Name + ",\"EdiPartyName\" [5] IMPLICIT SEQ {\"NameAssigner\" OPTIONAL [0] ANY, \"PartyName\" [1] ANY},\"URL\" [6] IMPLICIT IA5STR,\"IPAddress\" [7] IMPLICIT OCTSTR,\"RegisteredID\" [8] IMPLICIT OID}";
  // RSAPrivateKey
  const std::string RSAPriv = std::string("SEQ {\"Version\" INT, \"PubMod\" INT, \"PubExp\" INT, \"D\" INT, \"P\" INT, \"Q\" INT, \"DP\" INT, \"DQ\" INT, \"U\" INT}");
  // EC domain parameters
  const std::string ECParams = std::string("CHOICE {\"Named\" OID,\"Specified\" SEQ {\"Version\" INT,\"FieldID\" SEQ {\"FieldType\" OID,\"Params\" CHOICE {\"PrimeP\" INT, \"CharacteristicTwo\" SEQ {\"M\" INT,\"Basis\" OID,\"Params\" CHOICE {\"NULL\" NULL,\"Trinomial\" INT,\"Pentanomial\" SEQ {\"k1\" INT,\"k2\" INT,\"k3\" INT},\"Other\" ANY}}}},\"Curve\" SEQ {\"A\" OCTSTR,\"B\" OCTSTR,\"Seed\" OPTIONAL BIT,},\"Base\" OCTSTR,\"Order\" INT,\"Cofactor\" OPTIONAL INT,\"Hash\" OPTIONAL ") + AlgId + "},\"ImplicitCA\" NULL}";
  // ECPrivateKey
  const std::string ECPriv = std::string("SEQ {\"Version\" INT,\"PrivateKey\" OCTSTR,\"Params\" OPTIONAL [0] ") + ECParams + ",\"PublicKey\" OPTIONAL [1] BIT}";
  // TBSCertificate
  const std::string TBS = std::string("SEQ {\"Version\" OPTIONAL [0] INT,\"SerialNumber\" INT,\"Signature\" ") + AlgId + ",\"Issuer\" " + Name + ",\"Validity\" SEQ {\"NotBefore\" " + Time + ", \"NotAfter\" " + Time + "},\"Subject\" " + Name + ",\"SubjectPublicKeyInfo\" SEQ {\"Algorithm\" " + AlgId + ", \"SubjectPublicKey\" BIT},\"IssuerUniqueID\" OPTIONAL [1] IMPLICIT BIT,\"SubjectUniqueID\" OPTIONAL [2] IMPLICIT BIT,\"Extensions\" OPTIONAL [3] " + Exts + "}";
  // Certificate
  const std::string Cert = std::string("SEQ {\"TBSCertificate\" ") + TBS + ",\"SignatureAlgorithm\" " + AlgId + ",\"SignatureValue\" BIT}";
  // TBSCertList
  const std::string TBSCertList = std::string("SEQ {\"Version\" OPTIONAL INT,\"Signature\" ") + AlgId + ",\"Issuer\" " + Name + ",\"ThisUpdate\" " + Time + ",\"NextUpdate\" OPTIONAL " + Time + ",\"RevokedCertificates\" OPTIONAL SEQ[] {SEQ {\"UserCertificate\" INT,\"RevocationDate\" " + Time + ",\"CrlEntryExtensions\" OPTIONAL ANY}},\"CrlExtensions\" OPTIONAL [0] " + Exts + "}";
  // CertificateList
  const std::string CRL = std::string("SEQ {\"TBSCertList\" ") + TBSCertList + ",\"SignatureAlgorithm\" " + AlgId + ",\"SignatureValue\" BIT}";
  // IssuerAndSerialNumber
  const std::string ISN = std::string("SEQ {\"Issuer\" ") + Name + ", \"SerialNumber\" INT}";
  // key identifier with date and other attribute
  const std::string KeyId = std::string("SEQ {\"SubjectKeyIdentifier\" OCTSTR,\"Date\" OPTIONAL GENTIME,\"OtherKeyAttribute\" OPTIONAL SEQ {\"KeyAttrId\" OID,\"KeyAttr\" OPTIONAL ANY}}");
  // SignerInfo
  const std::string SignerInfo = std::string("SEQ {\"Version\" INT,\"Sid\" CHOICE {\"IssuerAndSerialNumber\" ") + ISN + ",\"SubjectKeyIdentifier\" [0] IMPLICIT OCTSTR},\"DigestAlgorithm\" " + AlgId + ",\"SignedAttrs\" OPTIONAL [0] IMPLICIT " + Attrs + ",\"SignatureAlgorithm\" " + AlgId + ",\"Signature\" OCTSTR,\"UnsignedAttrs\" OPTIONAL [1] IMPLICIT " + Attrs + "}";
  // CertificateChoices
  const std::string CertChoice = std::string("CHOICE {\"Certificate\" ") + Cert + ",\"ExtendedCertificate\" [0] IMPLICIT SEQ {\"ExtendedCertificateInfo\" SEQ {\"Version\" INT,\"Certificate\" " + Cert + ",\"Attributes\" " + Attrs + "},\"SignatureAlgorithm\" " + AlgId + ",\"Signature\" BIT},\"v1AttrCert\" [1] IMPLICIT SEQ {ANY},\"v2AttrCert\" [2] IMPLICIT SEQ {\"Acinfo\" ANY,\"SignatureAlgorithm\" " + AlgId + ",\"SignatureValue\" BIT},\"Other\" [3] IMPLICIT SEQ {\"OtherCertFormat\" OID, \"OtherCert\" ANY}}";
  // RevocationInfoChoice
  const std::string CrlChoice = std::string("CHOICE {\"Crl\" ") + CRL + ", \"Other\" [1] IMPLICIT SEQ {\"OtherRevInfoFormat\" OID, \"OtherRevInfo\" ANY}}";
  // KeyTransRecipientInfo
  const std::string KTRI = std::string("SEQ {\"Version\" INT,\"RecipientIdentifier\" CHOICE {\"IssuerAndSerialNumber\" ") + ISN + ",\"SubjectKeyIdentifier\" [0] IMPLICIT OCTSTR},\"KeyEncryptionAlgorithm\" " + AlgId + ",\"EncryptedKey\" OCTSTR}";
  // KeyAgreeRecipientInfo
  // The recipient-info alternatives and the originator key carry implicit
  // tags (the CMS module's default); the CHOICE of the originator is
  // wrapped explicitly.
  const std::string KARI = std::string("[1] IMPLICIT SEQ {\"Version\" INT,\"Originator\" [0] CHOICE {\"IssuerAndSerialNumber\" ") + ISN + ",\"SubjectKeyIdentifier\" [0] IMPLICIT OCTSTR,\"PublicKey\" [1] IMPLICIT SEQ {\"Algorithm\" " + AlgId + ",\"PublicKey\" BIT}},\"Ukm\" OPTIONAL [1] OCTSTR,\"KeyEncryptionAlgorithm\" " + AlgId + ",\"RecipientEncryptedKeys\" SEQ[] {\"RecipientEncryptedKey\" SEQ {\"Rid\" CHOICE {\"IssuerAndSerialNumber\" " + ISN + ",\"KeyId\" [0] IMPLICIT " + KeyId + "},\"EncryptedKey\" OCTSTR}}}";
  // KEKRecipientInfo
  const std::string KEKRI = std::string("[2] IMPLICIT SEQ {\"Version\" INT,\"KEKIdentifier\" SEQ {\"KeyIdentifier\" OCTSTR,\"Date\" OPTIONAL GENTIME,\"OtherKeyAttribute\" OPTIONAL SEQ {\"KeyAttrId\" OID,\"KeyAttr\" OPTIONAL ANY}},\"KeyEncryptionAlgorithm\" ") + AlgId + ",\"EncryptedKey\" OCTSTR}";
  // PasswordRecipientInfo
  const std::string PWRI = std::string("[3] IMPLICIT SEQ {\"Version\" INT,\"KeyDerivationAlgorithm\" OPTIONAL [0] IMPLICIT ") + AlgId + ",\"KeyEncryptionAlgorithm\" " + AlgId + ",\"EncryptedKey\" OCTSTR}";
  // DistributionPointName
  const std::string DistPointName = std::string("CHOICE {\"FullName\" [0] IMPLICIT SEQ[] {\"Name\" ") + GN + "},\"NameRelativeToCRLIssuer\" [1] IMPLICIT SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}}";
  // SafeContents
  const std::string SafeBags = std::string("SEQ[] { SEQ {\"BagID\" OID,\"BagValue\" [0] ANY,\"BagAttributes\" OPTIONAL SET[] { SEQ {\"AttrId\" OID,\"AttrValues\" SET[] {\"AttrValue\" ANY}}}}}");
  // AuthenticatedSafe
  const std::string AuthSafes = std::string("SEQ[] {\"AuthSafei\"SEQ {\"ContentType\" OID,\"Content\" [0] ANY}}");
  return std::vector<std::string>{
      // asn1_CERTIFICATE_DESC: X.509 Certificate (RFC 5280)
      Cert,
      // asn1_EC_SIGN_DESC: ECDSA and DSA signature value (r, s)
      std::string("SEQ {\"R\" INT, \"S\" INT}"),
      // asn1_X25519_PUBLIC_KEY_PARAMS_DESC: a single ENUMERATED named "Parameters"
      std::string("\"Parameters\" ENUM"),
      // asn1_EC_DOMAIN_PARAMS_DESC: EC domain parameters: named curve, explicit parameters (prime or characteristic-two field) or implicitlyCA (SEC 1)
      ECParams,
      // asn1_RSA_PUBLIC_KEY_PKCS1_DESC: RSAPublicKey (PKCS #1)
      std::string("SEQ {\"PubMod\" INT, \"PubExp\" INT}"),
      // asn1_RSA_PRIVATE_KEY_PKCS1_DESC: RSAPrivateKey (PKCS #1, two primes)
      RSAPriv,
      // asn1_DSA_PUBLIC_KEY_PKCS1_DESC: bare DSA public key as OpenSSL writes
      // it under its "DSA PUBLIC KEY" label: a SEQUENCE of y, p, q, g
      std::string("SEQ {\"Y\" INT, \"P\" INT, \"Q\" INT, \"G\" INT}"),
      // asn1_DSA_PRIVATE_KEY_PKCS1_DESC: DSA private key as a SEQUENCE of version, p, q, g, y, x
      std::string("SEQ {\"Version\" INT, \"P\" INT, \"Q\" INT, \"G\" INT, \"Y\" INT, \"X\" INT}"),
      // asn1_EC_PUBLIC_KEY_DESC: SubjectPublicKeyInfo (RFC 5280)
      std::string("SEQ {\"Algorithm\" ") + AlgId + ",\"SubjectPublicKey\" BIT}",
      // asn1_EC_POINT_DESC: EC point as an OCTET STRING
      std::string("OCTSTR"),
      // asn1_EC_PRIVATE_KEY_DESC: ECPrivateKey (RFC 5915)
      ECPriv,
      // asn1_RSA_PKCS8_KEY_DESC: PKCS #8 PrivateKeyInfo fixed to rsaEncryption with NULL parameters, RSAPrivateKey inside
      std::string("SEQ {\"Version\" INT,\"PrivateKeyAlgorithm\" SEQ {\"Algorithm\" OID(1.2.840.113549.1.1.1), \"Parameters\" NULL},\"PrivateKey\" OCTSTR {") + RSAPriv + "}}",
      // asn1_DSA_PKCS8_KEY_DESC: PKCS #8 PrivateKeyInfo fixed to id-dsa with Dss-Parms, the private INTEGER inside
      std::string("SEQ {\"Version\" INT,\"PrivateKeyAlgorithm\" SEQ {\"Algorithm\" OID(1.2.840.10040.4.1), \"Parameters\" SEQ {\"P\" INT, \"Q\" INT, \"G\" INT}},\"PrivateKey\" OCTSTR {\"X\" INT}}"),
      // asn1_Ed25519_PKCS8_KEY_DESC: PKCS #8 PrivateKeyInfo fixed to id-Ed25519 (RFC 8410), the private key OCTET STRING inside
      // The parameters are absent in Ed25519 keys (RFC 8410); a mandatory
      // element would refuse every conforming key.
      std::string("SEQ {\"Version\" INT,\"PrivateKeyAlgorithm\" SEQ {\"Algorithm\" OID(1.3.101.112), \"Parameters\" OPTIONAL ANY},\"PrivateKey\" OCTSTR {\"PrivateKeyPoint\" OCTSTR}}"),
      // asn1_EC_PKCS8_KEY_DESC: PKCS #8 PrivateKeyInfo fixed to id-ecPublicKey, ECPrivateKey inside
      std::string("SEQ {\"Version\" INT,\"PrivateKeyAlgorithm\" SEQ {\"Algorithm\" OID(1.2.840.10045.2.1), \"Parameters\" ANY},\"PrivateKey\" OCTSTR {") + ECPriv + "}}",
      // asn1_PRIVATE_KEY_PKCS8_PBES2ENC_DESC: PKCS #8 EncryptedPrivateKeyInfo fixed to PBES2 with PBKDF2 (salt, iteration count, key length, PRF) and an encryption scheme OID with an IV (RFC 8018)
      std::string("SEQ {\"EncryptionAlgorithm\" SEQ {\"Algorithm\" OID(1.2.840.113549.1.5.13),\"Parameters\" SEQ {\"KeyDerivationFunc\" SEQ {OID(1.2.840.113549.1.5.12), SEQ {\"Salt\" OCTSTR, \"Iters\" INT, \"KeyLength\" OPTIONAL INT, \"Prf\" OPTIONAL SEQ {\"PrfAlgorithm\" OID, \"PrfParameters\" OPTIONAL ANY}}},\"EncryptionScheme\" SEQ {\"Algo\" OID, \"IV\" OCTSTR}}},\"EncryptedData\" OCTSTR}"),
      // asn1_RSAES_OAEP_PARAMS_DESC: RSAES-OAEP-params (RFC 8017)
      std::string("SEQ {\"HashAlgorithm\" OPTIONAL [0] ") + AlgId + ",\"MaskGenAlgorithm\" OPTIONAL [1] SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL " + AlgId + "},\"PSourceAlgorithm\" OPTIONAL [2] ANY}",
      // asn1_RSASSA_PSS_PARAMS_DESC: RSASSA-PSS-params (RFC 8017)
      std::string("SEQ {\"HashAlgorithm\" OPTIONAL [0] ") + AlgId + ",\"MaskGenAlgorithm\" OPTIONAL [1] SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL " + AlgId + "},\"SaltLength\" OPTIONAL [2] INT,\"TrailerField\" OPTIONAL [3] INT}",
      // asn1_ATTR_AND_VALUE_DESC: AttributeTypeAndValue as two top-level elements
      std::string("\"AttrType\" OID, \"AttrValue\" ANY"),
      // asn1_ATTRIBUTE_DESC: Attribute: type and SET OF values
      std::string("SEQ {\"Type\" OID, \"Values\" SET[] {\"Value\" ANY}}"),
      // asn1_RDN_FORMAT: RelativeDistinguishedName
      std::string("SET[] {\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}}"),
      // asn1_DISTINGUISHED_NAME_FORMAT: Name (RDNSequence)
      Name,
      // asn1_ISSUER_AND_SERIAL_NUMBER_DESC: IssuerAndSerialNumber (RFC 5652)
      ISN,
      // asn1_SUBJECT_KEY_IDENTIFIER_DESC: SignerIdentifier alternative subjectKeyIdentifier [0] IMPLICIT
      std::string("[0] IMPLICIT OCTSTR"),
      // asn1_RECIPIENT_KEY_IDENTIFIER_DESC: RecipientKeyIdentifier [0] IMPLICIT (RFC 5652)
      std::string("[0] IMPLICIT ") + KeyId,
      // asn1_PUBLIC_KEY_DESC: OriginatorPublicKey [1] (RFC 5652)
      std::string("[1] IMPLICIT SEQ {\"Algorithm\" ") + AlgId + ",\"PublicKey\" BIT}",
      // asn1_SMIME_ATTRIBUTE_DESC: S/MIME attribute list: items of (OID, optional value) directly one after another, without a SEQUENCE header
      std::string("\"Attrs\" ARRAY[] {SEQ {\"AttrType\" OID, \"AttrValue\" OPTIONAL ANY}}"),
      // asn1_SIGNER_INFO_DESC: SignerInfo (RFC 5652)
      SignerInfo,
      // asn1_SIGNED_DATA_DESC: ContentInfo with SignedData (RFC 5652)
      std::string("SEQ {\"ContentType\" OID,\"Content\" [0] SEQ {\"Version\" INT,\"DigestAlgorithms\" SET[] {") + AlgId + "},\"EncapContentInfo\" SEQ {\"eContentType\" OID,\"eContent\" OPTIONAL [0] OCTSTR},\"Certificates\" OPTIONAL [0] IMPLICIT SET[] {\"CertificateDesc\" " + CertChoice + "},\"Crls\" OPTIONAL [1] IMPLICIT SET[] {" + CrlChoice + "},\"SignerInfos\" SET[] {" + SignerInfo + "}}}",
      // asn1_KEY_TRANS_RECIPIENT_INFO_DESC: KeyTransRecipientInfo
      KTRI,
      // asn1_KEY_AGREE_RECIPIENT_INFO_DESC: KeyAgreeRecipientInfo [1]
      KARI,
      // asn1_KEK_RECIPIENT_INFO_DESC: KEKRecipientInfo [2]
      KEKRI,
      // asn1_PASSWORD_RECIPIENT_INFO_DESC: PasswordRecipientInfo [3]
      PWRI,
      // asn1_ENVELOPED_DATA_DESC: ContentInfo with EnvelopedData (RFC 5652)
      std::string("SEQ {\"ContentType\" OID,\"Content\" [0] SEQ {\"Version\" INT,\"OriginatorInfo\" OPTIONAL [0] IMPLICIT SEQ {\"Certificates\" OPTIONAL [0] IMPLICIT SET[] {\"CertificateDesc\" ") + CertChoice + "},\"Crls\" OPTIONAL [1] IMPLICIT SET[] {" + CrlChoice + "}},\"RecipientInfos\" SET[] {\"RecipientInfo\" CHOICE {\"ktri\" " + KTRI + ",\"kari\" " + KARI + ",\"kekri\" " + KEKRI + ",\"pwri\" " + PWRI + ",\"ori\" [4] IMPLICIT SEQ {\"OriType\" OID,\"OriValue\" ANY}}},\"EncryptedContentInfo\" SEQ {\"ContentType\" OID,\"ContentEncryptionAlgorithm\" " + AlgId + ",\"EncryptedContent\" OPTIONAL [0] IMPLICIT OCTSTR},\"UnprotectedAttributes\" OPTIONAL [1] IMPLICIT " + Attrs + "}}",
      // asn1_DISTINGUISHED_NAMES: Name as one top-level element named "Names"
      std::string("\"Names\" ") + Name,
      // asn1_EC_PK_RESTRICTIONS_DESC: ECPKRestrictions (EC domain and permitted algorithms)
      std::string("SEQ {\"EcDomain\" ") + ECParams + ",\"EccAlgorithms\" SEQ[] {" + AlgId + "}}",
      // asn1_RSA_PUBLIC_KEY_OPENSSL_DESC: RSA public key in a PKCS #8-like wrapper: rsaEncryption, NULL, OCTET STRING holding version, modulus, exponent
      std::string("SEQ {SEQ {OID(1.2.840.113549.1.1.1), NULL},OCTSTR {SEQ {\"Version\" INT, \"PubMod\" INT, \"PubExp\" INT}}}"),
      // asn1_RSA_PUBLIC_KEY_OPENSSL_DESC2: SubjectPublicKeyInfo fixed to rsaEncryption, RSAPublicKey inside the BIT STRING
      std::string("SEQ {SEQ {OID(1.2.840.113549.1.1.1), NULL},BIT {SEQ {\"PubMod\" INT, \"PubExp\" INT}}}"),
      // asn1_DSA_PUBLIC_KEY_OPENSSL_DESC: SubjectPublicKeyInfo fixed to id-dsa with Dss-Parms, the public INTEGER inside the BIT STRING
      std::string("SEQ {SEQ {OID(1.2.840.10040.4.1), SEQ {\"P\" INT, \"Q\" INT, \"G\" INT}}BIT {\"Y\" INT}}"),
      // asn1_RSA_PRIVATE_KEY_OPENSSL_DESC: RSA private key wrapper without version: rsaEncryption, NULL, OCTET STRING holding RSAPrivateKey
      std::string("SEQ {SEQ {OID(1.2.840.113549.1.1.1), NULL},OCTSTR {") + RSAPriv + "}}",
      // asn1_DSA_PRIVATE_KEY_OPENSSL_DESC: DSA private key wrapper without version: id-dsa with Dss-Parms, OCTET STRING holding the private INTEGER
      std::string("SEQ {SEQ {OID(1.2.840.10040.4.1), SEQ {\"P\" INT, \"Q\" INT, \"G\" INT}},OCTSTR {\"X\" INT}}"),
      // asn1_DSA_CERT_PUBLIC_KEY_DESC: DSA public value: one INTEGER "Y"
      std::string("\"Y\" INT"),
      // asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC: Dss-Parms (p, q, g)
      std::string("SEQ {\"P\" INT, \"Q\" INT, \"G\" INT}"),
      // asn1_PKCS8_KEY_DESC: PKCS #8 PrivateKeyInfo with any algorithm
      std::string("SEQ {\"Version\" INT,\"PrivateKeyAlgorithm\" ") + AlgId + ",\"PrivateKey\" OCTSTR }",
      // asn1_DSA_PRIVATE_KEY_PKCS8_DESC: DSA private value: one INTEGER "X"
      std::string("\"X\" INT"),
      // asn1_PRIVATE_KEY_PKCS8ENC_DESC: PKCS #8 EncryptedPrivateKeyInfo with any algorithm
      std::string("SEQ {\"EncryptionAlgorithm\" ") + AlgId + ",\"EncryptedData\" OCTSTR}",
      // asn1_PBES2_PARAMS_DESC: PBES2-params with PBKDF2 (salt, iteration count, key length, PRF) and encryption scheme (OID, and its parameters: the IV of the schemes read)
      std::string("SEQ {\"KeyDerivationFunc\" SEQ {OID(1.2.840.113549.1.5.12), SEQ {\"Salt\" OCTSTR, \"Iters\" INT, \"KeyLength\" OPTIONAL INT, \"Prf\" OPTIONAL SEQ {\"PrfAlgorithm\" OID, \"PrfParameters\" OPTIONAL ANY}}},\"EncryptionScheme\" SEQ {\"Algo\" OID, \"IV\" OPTIONAL ANY}}"),
      // asn1_PBES1_PARAMS_DESC: PBES1 PBEParameter (salt, iteration count)
      std::string("SEQ {\"Salt\" OCTSTR,\"Iters\" INT}"),
      // asn1_PKCS12_PBE_PARAMS_DESC: PKCS #12 PBE parameters (salt, iteration count)
      std::string("SEQ {\"Salt\" OCTSTR,\"Iters\" INT}"),
      // asn1_BASIC_CONSTRAINTS_EXTENSION_DESC: basic constraints, old form: subject type BIT STRING and path length
      std::string("\"Info\" SEQ {\"SubjectType\" OPTIONAL BIT, \"Len\" OPTIONAL INT}"),
      // asn1_BASIC_CONSTRAINTS2_EXTENSION_DESC: BasicConstraints (RFC 5280)
      std::string("\"Info\" SEQ {\"CA\" OPTIONAL BOOL, \"Len\" OPTIONAL INT}"),
      // asn1_KEY_USAGE_EXTENSION_DESC: KeyUsage
      std::string("\"Data\" BIT"),
      // asn1_EXTENDED_KEY_USAGE_EXTENSION_DESC: ExtKeyUsageSyntax
      std::string("\"Usage\" SEQ[] {\"ID\" OID}"),
      // asn1_SUBJECT_KEY_ID_EXTENSION_DESC: SubjectKeyIdentifier
      std::string("\"Data\" OCTSTR"),
      // asn1_CERTIFICATE_POLICIES_EXTENSION_DESC: CertificatePolicies with CPS URI and user notice qualifiers
      std::string("\"Policies\" SEQ[] {SEQ {\"Identifier\" OID,\"Qualifiers\" OPTIONAL SEQ[] {SEQ {\"QualifierId\" OID, \"Qualifier\" CHOICE {\"CPSuri\" IA5STR,\"UserNotice\" SEQ {\"NoticeRef\" OPTIONAL SEQ {\"Organization\" CHOICE {IA5STR, VISIBLESTR, BMPSTR, UTF8STR},\"NoticeNumbers\" SEQ[] {INT}}, \"ExplicitText\" OPTIONAL CHOICE {IA5STR, VISIBLESTR, BMPSTR, UTF8STR}}}}}}}"),
      // asn1_POLICY_MAPPINGS_EXTENSION_DESC: PolicyMappings
      std::string("\"PolicyMappings\" SEQ[] {SEQ {\"IssuerDomainPolicy\" OID,\"SubjectDomainPolicy\" OID}}"),
      // asn1_ALTERNATIVE_NAME_EXTENSION_DESC: GeneralNames (subject and issuer alternative names)
      std::string("\"GeneralNames\" SEQ[] {\"Name\" ") + GN + "}",
      // asn1_SUBJECT_DIRECTORY_ATTRIBUTES_EXTENSION_DESC: SubjectDirectoryAttributes, read as a SET OF attributes (tag 31, not the SEQUENCE of RFC 5280)
      std::string("\"Attributes\" ") + Attrs,
      // asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC: CRLDistributionPoints
      std::string("\"CRLDistributionPoints\" SEQ[] {SEQ {\"DistributionPoint\" OPTIONAL [0] ") + DistPointName + ",\"Reasons\" OPTIONAL [1] IMPLICIT BIT,\"CRLIssuer\" OPTIONAL [2] IMPLICIT SEQ[] {\"Name\" " + GN + "}}}",
      // asn1_AUTHORITY_INFO_ACCESS_EXTENSION_DESC: AuthorityInfoAccessSyntax
      std::string("\"AuthorityInfoAccess\" SEQ[] { \"AccessDescription\" SEQ {\"AccessMethod\" OID,\"AccessLocation\" ") + GN + "}}",
      // asn1_SUBJECT_INFO_ACCESS_EXTENSION_DESC: SubjectInfoAccessSyntax
      std::string("\"SubjectInfoAccess\" SEQ[] { \"AccessDescription\" SEQ {\"AccessMethod\" OID,\"AccessLocation\" ") + GN + "}}",
      // asn1_CRL_NUMBER_EXTENSION_DESC: CRLNumber
      std::string("\"CRLNumber\" INT"),
      // asn1_CRL_ISSUING_DISTRIBUTION_POINT_EXTENSION_DESC: IssuingDistributionPoint
      std::string("\"IssuingDistributionPoint\" SEQ {\"DistributionPoint\" OPTIONAL [0] ") + DistPointName + ",\"OnlyContainsUserCerts\" OPTIONAL [1] IMPLICIT BOOL,\"OnlyContainsCACerts\" OPTIONAL [2] IMPLICIT BOOL,\"OnlySomeReasons\" OPTIONAL [3] IMPLICIT BIT,\"IndirectCRL\" OPTIONAL [4] IMPLICIT BOOL,\"OnlyContainsAttributeCerts\" OPTIONAL [5] IMPLICIT BOOL,}}",
      // asn1_CRL_REASON_EXTENSION_DESC: CRLReason
      std::string("\"CRLReason\" ENUM"),
      // asn1_CRL_INVALIDITY_DATE_EXTENSION_DESC: invalidity date, UTCTime or GeneralizedTime
      std::string("\"InvalidityDate\" ") + Time,
      // asn1_CRL_CERTIFICATE_ISSUER_EXTENSION_DESC: certificate issuer (GeneralNames)
      std::string("\"CertificateIssuer\" SEQ[] {\"Name\" ") + GN + "}",
      // asn1_SIGNED_CERTIFICATE_TIMESTAMP_LIST_DESC: SignedCertificateTimestampList as an OCTET STRING (RFC 6962)
      std::string("OCTSTR"),
      // asn1_CERTIFICATE_LIST_DESC: CertificateList (CRL, RFC 5280)
      CRL,
      // asn1_PARTIAL_CERTIFICATE_LIST_DESC: CertificateList with the revoked certificates read as one ANY element
      std::string("SEQ {\"TBSCertList\" SEQ {\"Version\" OPTIONAL INT,\"Signature\" ") + AlgId + ",\"Issuer\" " + Name + ",\"ThisUpdate\" " + Time + ",\"NextUpdate\" OPTIONAL " + Time + ",\"RevokedCertificates\" OPTIONAL ANY,\"CrlExtensions\" OPTIONAL [0] " + Exts + "},\"SignatureAlgorithm\" " + AlgId + ",\"SignatureValue\" BIT}",
      // asn1_EXTENSIONS_DESC: Extensions
      Exts,
      // asn1_AUTHORITY_KEY_ID_EXTENSION_DESC: AuthorityKeyIdentifier
      std::string("SEQ {\"KeyID\" OPTIONAL [0] IMPLICIT OCTSTR,\"Issuer\" OPTIONAL [1] IMPLICIT SEQ[] {\"Name\" ") + GN + "},\"SerialNumber\" OPTIONAL [2] IMPLICIT INT}",
      // asn1_AUTHORITY_KEY_ID_EXTENSION_DESC2: AuthorityKeyIdentifier with the issuer names taken as directory names only
      std::string("SEQ {\"KeyID\" OPTIONAL [0] IMPLICIT OCTSTR,\"Issuer\" OPTIONAL [1] IMPLICIT SEQ[] {\"DirectoryName\" ") + Name + "},\"SerialNumber\" OPTIONAL [2] IMPLICIT INT}",
      // asn1_ATTRIBUTES_DESC: SET OF Attribute
      Attrs,
      // asn1_SIGNED_ATTRS_DESC: signed attributes [0] IMPLICIT
      std::string("[0] IMPLICIT ") + Attrs,
      // asn1_UNSIGNED_ATTRS_DESC: unsigned attributes [1] IMPLICIT
      std::string("[1] IMPLICIT ") + Attrs,
      // asn1_PFX_DESC: PFX (PKCS #12, RFC 7292)
      std::string("SEQ {\"Version\" INT,\"AuthSafe\" SEQ {\"ContentType\" OID,\"Content\" [0] ANY},\"MacData\" OPTIONAL SEQ {\"Mac\" SEQ {\"DigestAlgorithm\" ") + AlgId + ",\"Digest\" OCTSTR},\"MacSalt\" OCTSTR,\"Iters\" OPTIONAL INT}}",
      // asn1_AUTH_SAFE_DESC_EX: AuthenticatedSafe, either inside an OCTET STRING or plain
      std::string("CHOICE {OCTSTR {\"AuthSafes\" ") + AuthSafes + "}, \"AuthSafes\" " + AuthSafes + "}",
      // asn1_ENCRYPTED_DATA_DESC: EncryptedData (RFC 5652)
      std::string("SEQ {\"Version\" INT,\"EncryptedContentInfo\" SEQ {\"ContentType\" OID,\"ContentEncryptionAlgorithm\" ") + AlgId + ",\"EncryptedContent\" OPTIONAL [0] IMPLICIT OCTSTR}}",
      // asn1_SAFE_CONTENTS_DESC_EX: SafeContents, either inside an OCTET STRING or plain
      std::string("CHOICE {OCTSTR {\"SafeBags\" ") + SafeBags + "}, \"SafeBags\" " + SafeBags + "}",
      // asn1_SAFE_BAG_VALUE_DESC: bag value: type OID and [0] value (OCTET STRING, IA5String or any)
      std::string("SEQ {\"TypeID\" OID,\"Value\" [0] CHOICE{OCTSTR, IA5STR, ANY}}"),
      // asn1_NAME_CONSTRAINTS_EXTENSION_DESC: NameConstraints, permitted and excluded GeneralSubtrees
      std::string("SEQ {\"Permitted\" OPTIONAL [0] IMPLICIT SEQ[] {SEQ {\"Name\" ") + GN +
          ",\"Minimum\" OPTIONAL [0] IMPLICIT INT,\"Maximum\" OPTIONAL [1] IMPLICIT INT}},\"Excluded\" OPTIONAL [1] IMPLICIT SEQ[] {SEQ {\"Name\" " +
          GN + ",\"Minimum\" OPTIONAL [0] IMPLICIT INT,\"Maximum\" OPTIONAL [1] IMPLICIT INT}}}",
      // asn1_POLICY_CONSTRAINTS_EXTENSION_DESC: PolicyConstraints
      std::string("SEQ {\"RequireExplicitPolicy\" OPTIONAL [0] IMPLICIT INT,\"InhibitPolicyMapping\" OPTIONAL [1] IMPLICIT INT}"),
      // asn1_INHIBIT_ANY_POLICY_EXTENSION_DESC: InhibitAnyPolicy (SkipCerts)
      std::string("\"SkipCerts\" INT"),
  };
}

}  // namespace

const std::string& ScASN1TemplateText(TScASN1Description Description) {
  static const std::vector<std::string> Texts = MakeTemplateTexts();
  if (unsigned(Description) >= Texts.size()) throw EScError(seInvalidInputArgs);
  return Texts[Description];
}

}  // namespace ax
