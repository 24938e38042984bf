// Whether the certificates a TLS peer sends are trusted: the process-wide
// store of the system's root certificates, the ordering of a received list
// into a chain that ends at a trust anchor, and the checks a TLS end adds to
// the chain's own (the peer's host name, key usage and extended key usage).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/ScConsts.h"
#include "security/base/ScUtils.h"
#include "security/keys/ScCertificate.h"

namespace ax {

class TScDistinguishedName;
struct TScSecurityOptions;


// The system's folder of hashed root certificate files and its bundle.
inline constexpr const char* SystemCertificatesPath = "/etc/ssl/certs";
inline constexpr const char* SystemCertificateBundleName = "ca-bundle.trust.crt";

// Made once when the TLS layer starts; a second call keeps the first store.
// Path names the folder whose "*.0" files are the roots (the system folder
// unless a caller points elsewhere, as the tests do); when it holds none, the
// certificate blocks of its "ca-bundle.trust.crt" are the roots, in the file's
// order, a TRUSTED CERTIFICATE block with its trust settings.
void InitSystemCertificateStorage(const std::string& Path = SystemCertificatesPath);
// Drops the store and its certificates.
void FreeSystemCertificateStorage();
// The first root of the store whose subject equals Name; null when the
// store holds none or was never made. The store loads its files on the first
// search and keeps them to the end.
TScCertificate* FindSystemRootBySubject(const TScDistinguishedName& Name);
// Every distinct certificate of the store whose subject equals Name, in
// store order: copies of one certificate (the same DER, whatever trust
// settings each carries) are found once, as the first of them.
std::vector<TScCertificate*> FindSystemRootsBySubject(const TScDistinguishedName& Name);
// Every root of the store whose subject public key is C's (copies of one
// root, and roots of the key under other names or with other signatures),
// in store order; empty when it holds none. Keys compare by their public
// values, however each certificate encodes them: RSA parameters absent or
// NULL, a modulus with leading zero octets, an RSA key labelled RSASSA-PSS,
// a named curve or its parameters in full; a key not read here compares by
// its encoded subject public key info.
std::vector<TScCertificate*> FindSystemRootsOfKey(TScCertificate* C);
// How many roots the store holds (loading them first).
int32_t SystemRootCount();
// How many certificates of the options' trusted storages verifications have
// looked at since the process started: what a verification's work grows
// with when it has a large storage.
int64_t TrustedStorageCertificatesRead();
// How many roots given with settings that may refuse a use verifications
// have weighed, since the process started, for what those settings refuse:
// what a verification's work grows with when the store holds many such
// roots of one subject.
int64_t SystemRootsWeighed();
// How many times the root store and verifications have read a certificate's
// key, since the process started, to weigh what trust settings refuse: what
// their work grows with when many certificates share one key.
int64_t RefusalKeysRead();
// How many certificates of trust sources (the options' CA, their trusted
// storage, the system store) verifications have copied, since the process
// started, to read them whatever another thread or a CRL source does
// meanwhile: one for each certificate of the options' CA or trusted storage
// a candidate path reaches, and one for each system root a path reaches
// once the verification called a CRL source; never one for each
// certificate of the sources.
int64_t TrustedCertificatesCopied();

// The error a handshake fails with for a set of findings: the most serious
// one the options do not pass over; seSuccess when none is left.
TScErrorCode CertificateStatusError(TScCertificateStatusSet Status, const TScSecurityOptions& Options);

class TScTLSCertificateChain {
 public:
  // Certificates is the peer's list in the order received; it may be
  // reordered in place, its certificates stay the caller's. An empty list
  // raises seCertificateNotExists. With SortCertificateChain every path
  // from the leaf through the received certificates to a trusted one (a
  // root or a trusted intermediate) is tried, the best first, until one
  // passes every check. The options' CA and the trusted storage's
  // certificates are judged as they stand when the call begins (their trust
  // settings as taken under each one's lock): another thread or the CRL
  // source may free or re-import them (or the storage's whole list) while
  // the call runs, so a candidate path reads copies of those it reaches
  // (of the system roots only from the CRL source's first call on). An item
  // of the storage that cannot be read fails the call with its error (it
  // may be one that refuses); an entry detached from a storage in memory
  // holds nothing and is passed over. The chain handed to
  // OnRemoteCertificateValidation holds the trust sources' own certificates
  // where they still exist, which a handler may keep as long as their
  // sources do; one freed meanwhile is handed as a copy kept to the end of
  // the process (one for each distinct certificate), which a handler may
  // keep too. With RevocationWithheld given, no revocation list is looked
  // up (the peer has not yet proved it holds the leaf's key, and the lists'
  // places come from its certificates): a chain whose lists would have been
  // looked up sets it, gets csRevocationNotChecked in place of their
  // findings and is not handed to OnRemoteCertificateValidation; the caller
  // verifies again without it once the key is proved.
  static TScCertificateStatusSet Verify(std::vector<TScCertificate*>& Certificates,
                                        const TScSecurityOptions& Options, bool* RevocationWithheld = nullptr);
  // Whether a name the certificate presents covers HostName: labels compare
  // without regard to ASCII case, and only a left-most label that is exactly
  // "*" stands for one host label of letters, digits and hyphens, never for
  // a part of one or for several. A HostName holding "*" matches nothing.
  static bool MatchHostName(const std::string& HostName, const std::string& CertName);
};

}  // namespace ax
