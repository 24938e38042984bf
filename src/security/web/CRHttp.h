// The HTTP/1.x client: header collections, the response with its body
// reader, the status codes, HttpException, Basic/Bearer/Digest
// authorisation and the request with its redirect, retry and 401 loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/CRClasses.h"
#include "core/CRTypes.h"
#include "rtl/Classes.h"
#include "rtl/Exceptions.h"
#include "security/tls/CRSecureConnection.h"

namespace ax {

// ---------------------------------------------------------------------------
// Status codes and the exception

enum TScHttpStatusCode : uint8_t {
  scAccepted, scAlreadyReported, scBadGateway, scBadRequest, scConflict, scContinue, scCreated,
  scEarlyHints, scExpectationFailed, scFailedDependency, scForbidden, scFound, scGatewayTimeout,
  scGone, scHttpVersionNotSupported, scIMUsed, scInsufficientStorage, scInternalServerError,
  scLengthRequired, scLocked, scLoopDetected, scMethodNotAllowed, scMisdirectedRequest,
  scMovedPermanently, scMultipleChoices, scMultiStatus, scNetworkAuthenticationRequired,
  scNoContent, scNonAuthoritativeInformation, scNotAcceptable, scNotExtended, scNotFound,
  scNotImplemented, scNotModified, scOK, scPartialContent, scPaymentRequired,
  scPermanentRedirect, scPreconditionFailed, scPreconditionRequired, scProcessing,
  scProxyAuthenticationRequired, scRedirect, scRedirectKeepVerb, scRedirectMethod,
  scRequestedRangeNotSatisfiable, scRequestEntityTooLarge, scRequestHeaderFieldsTooLarge,
  scRequestTimeout, scRequestUriTooLong, scResetContent, scSeeOther, scServiceUnavailable,
  scSwitchingProtocols, scTemporaryRedirect, scTooManyRequests, scUnauthorized,
  scUnavailableForLegalReasons, scUnprocessableEntity, scUnsupportedMediaType, scUnused,
  scUpgradeRequired, scUseProxy, scVariantAlsoNegotiates, scUnknown
};
constexpr int32_t HttpStatusCodeCount = 65;

// The first value whose number is Number; scUnknown when none.
TScHttpStatusCode StatusCodeFromNumber(int32_t Number) noexcept;
int32_t StatusCodeNumber(TScHttpStatusCode Code) noexcept;

// A set over the status-code values.
class TScHttpStatusCodes {
 public:
  TScHttpStatusCodes() = default;
  TScHttpStatusCodes(std::initializer_list<TScHttpStatusCode> L) { for (auto C : L) Include(C); }
  void Include(TScHttpStatusCode C) noexcept { Bits_[C / 64] |= uint64_t(1) << (C % 64); }
  bool Contains(TScHttpStatusCode C) const noexcept { return (Bits_[C / 64] >> (C % 64)) & 1; }

 private:
  uint64_t Bits_[2] = {0, 0};
};

class HttpException : public Exception {
  AX_CLASS(HttpException, Exception)
 public:
  explicit HttpException(std::string Msg) : Exception(std::move(Msg)) {}
  HttpException(int32_t Status, std::string Msg) : Exception(std::move(Msg)), StatusCode(Status) {}
  HttpException(TScHttpStatusCode Status, std::string Msg)
      : Exception(std::move(Msg)), StatusCode(StatusCodeNumber(Status)) {}
  HttpException(int32_t Status, std::string Msg, std::string Server)
      : Exception(std::move(Msg)), StatusCode(Status), ServerMessage(std::move(Server)) {}
  TScHttpStatusCode GetStatus() const noexcept { return StatusCodeFromNumber(StatusCode); }
  int32_t StatusCode = 0;
  std::string ServerMessage;
};

// ---------------------------------------------------------------------------
// Header collections

using TScOnCheckNewStrValueEvent = std::function<void(const std::string& Key, const std::string& Value)>;

class TScWebHeaderCollection : public TStrValueStringList {
  AX_CLASS(TScWebHeaderCollection, TStrValueStringList)
 public:
  // Name ": " value CR LF for every item.
  virtual std::string GetText() const;
  // The stored form: name "=" value CR LF for every item.
  std::string GetStorageText() const;
  // Clears, then adds a line per line of Text; a later line of a name already
  // seen takes the first line's value.
  void SetStorageText(const std::string& Text);
  TScOnCheckNewStrValueEvent OnCheckNewStrValue;
};

class TScHttpWebRequest;
class TScHttpWebResponse;

class TScWebRequestHeaderCollection : public TScWebHeaderCollection {
  AX_CLASS(TScWebRequestHeaderCollection, TScWebHeaderCollection)
 public:
  explicit TScWebRequestHeaderCollection(TScHttpWebRequest* Owner) : Owner_(Owner) {}
  // The owning request's whole header block.
  std::string GetText() const override;
  // True for the names the request writes from its own properties.
  static bool IsProtectedName(const std::string& Name);
  // The refusal of such a name.
  static std::string ProtectedNameMessage(const std::string& Name);

 protected:
  // Refuses the headers the request writes from its own properties.
  void ValidateItem(const std::string& Name, const std::string& Value) override;

 private:
  TScHttpWebRequest* Owner_;
};

class TScWebResponseHeaderCollection : public TScWebHeaderCollection {
  AX_CLASS(TScWebResponseHeaderCollection, TScWebHeaderCollection)
 public:
  explicit TScWebResponseHeaderCollection(TScHttpWebResponse* Owner) : Owner_(Owner) {}
  TScHttpWebResponse* Owner() const noexcept { return Owner_; }

 private:
  TScHttpWebResponse* Owner_;
};

// ---------------------------------------------------------------------------
// Request methods and options

enum TScRequestMethod : uint8_t {
  rmGET, rmHEAD, rmOPTIONS, rmPOST, rmPUT, rmDELETE, rmTRACE, rmCONNECT, rmPATCH
};
const char* RequestMethodName(TScRequestMethod M) noexcept;

// Reference resolved against Base as RFC 3986 section 5.2 resolves it.
std::string ResolveHttpReference(const std::string& Base, const std::string& Reference);
// Whether Text is a token (RFC 9110 5.6.2), the form of every field name.
bool IsHttpToken(const std::string& Text);

enum TScRequestCacheLevel : uint8_t { clDefault, clNoCacheNoStore, clReload };

using TScBeforeSendDataEvent =
    std::function<void(TObject* Sender, int64_t Offset, int64_t Count, bool& Cancel)>;
using TScOnGetNextChunkDataEvent = std::function<void(TObject* Sender, const uint8_t*& Buffer, int32_t& Count)>;
using TScNotifyEvent = std::function<void(TObject* Sender)>;

// ---------------------------------------------------------------------------
// Response

class TScHttpWebResponse : public TObject {
  AX_CLASS(TScHttpWebResponse, TObject)
  friend class TScHttpWebRequest;
  friend class TScHttpWebResponseHelper;

 public:
  TScHttpWebResponse();
  // Reads off the rest of a delimited body so the connection can serve
  // again, then gives the connection back to its pool, or closes it when
  // the body could not be drained or runs to the end of the connection.
  ~TScHttpWebResponse() override;

  // Body bytes into Buffer + Offset (a null Buffer discards them); 0 at the end.
  int32_t Read(TBytes* Buffer, int32_t Offset, int32_t Count);
  std::string ReadAsString();
  TBytes ReadAsBytes();
  int32_t ReadToStream(TStream* Stream);
  // EXception "\"%s\" header field is not found" when absent.
  std::string GetResponseHeader(const std::string& Name) const;
  std::string GetContentEncoding() const;
  std::string GetContentType() const;
  std::string GetServer() const;
  TDateTime GetLastModified() const;
  TScHttpStatusCode GetStatusCode() const noexcept { return StatusCodeFromNumber(StatusCode_); }
  int32_t StatusCodeNumber() const noexcept { return StatusCode_; }
  const std::string& StatusDescription() const noexcept { return StatusDescription_; }
  bool GetIsSecure() const;
  bool WaitForData(int32_t Timeout);
  void Abort();

  TScWebResponseHeaderCollection* Headers() const noexcept { return Headers_.get(); }
  const TStringList& Cookies() const noexcept { return Cookies_; }
  const TScVersion& ProtocolVersion() const noexcept { return ProtocolVersion_; }
  const std::string& Location() const noexcept { return Location_; }
  const std::string& WWWAuthenticate() const noexcept { return WWWAuthenticate_; }
  int32_t RetryAfter() const noexcept { return RetryAfter_; }
  int64_t ContentLength() const noexcept { return ContentLength_; }
  TScRequestMethod Method() const noexcept { return Method_; }
  const std::string& ResponseUri() const noexcept { return ResponseUri_; }
  TScOnProgressEvent OnProgress;

  // Reads the status line and the header block (used by the request).
  void RetrieveHeaders(TScCancellationToken* Token);
  // Whether the rest of the body is known to be read off the connection.
  bool BodyComplete() const noexcept;
  // Reads the rest of a delimited body; false when the body runs to the end
  // of the connection or failed.
  bool Drain();

 private:
  int32_t PlainRead(TBytes* Buffer, int32_t Offset, int32_t Count);
  int32_t ChunkedRead(TBytes* Buffer, int32_t Offset, int32_t Count);
  // Reads field lines up to an empty line into Headers_ (the head's fields,
  // or the trailers after the last chunk).
  void ReadFields(const std::function<void()>& Check);
  // The trailer after the last chunk; a failure of the connection leaves it
  // to be read on by the next call.
  void ReadTrailer();
  // The CRLF after a chunk's data, byte by byte, so that a time-out inside
  // it loses nothing.
  void ReadChunkEnd();
  // A clean end of the connection where more of the body belongs, or the
  // connection's own failure when it holds one.
  [[noreturn]] void RaiseCutShort();
  // Keeps a failure met after bytes of this call were read, for the next
  // call to raise; a read time-out only ends this call (the next waits anew).
  void KeepFailure(std::exception_ptr Failure);
  void DropConnection(bool Reusable);

  TStringList Cookies_;
  std::unique_ptr<TScWebResponseHeaderCollection> Headers_;
  TScRequestMethod Method_ = rmGET;
  TScVersion ProtocolVersion_;
  std::string Location_;
  std::string WWWAuthenticate_;
  int32_t StatusCode_ = 0;
  std::string StatusDescription_;
  std::string ResponseUri_;
  int32_t RetryAfter_ = 0;
  int64_t ContentLength_ = -1;
  int64_t BytesRead_ = 0;
  bool Chunked_ = false;
  // The last chunk was read and its trailer is not yet whole.
  bool InTrailer_ = false;
  // Bytes of the CRLF behind a chunk's data not yet read.
  int32_t ChunkEndLeft_ = 0;
  bool BodyFailed_ = false;
  // Some read of the body raised: the connection never serves again.
  bool ReadFailed_ = false;
  std::exception_ptr PendingFailure_;
  bool ServerCloses_ = false;
  bool HeadersRead_ = false;
  TBytes ReadBuffer_;
  TScConnectionRef Connection_;
};

class TScHttpWebResponseHelper {
 public:
  static TScSecureConnection* GetSecureConnection(TScHttpWebResponse* R) { return R->Connection_.Get(); }
  // Hands the response's reference over to the caller (the response keeps none).
  static TScConnectionRef TakeSecureConnection(TScHttpWebResponse* R) {
    TScConnectionRef C = R->Connection_;
    R->Connection_.Reset();
    return C;
  }
};

// ---------------------------------------------------------------------------
// Request

class TScHttpWebRequest : public TObject {
  AX_CLASS(TScHttpWebRequest, TObject)
  friend class TScWebRequestHeaderCollection;

 public:
  TScHttpWebRequest();
  explicit TScHttpWebRequest(const std::string& Url);  // CreateForUrl
  ~TScHttpWebRequest() override;

  std::unique_ptr<TScHttpWebResponse> GetResponse(TScCancellationToken* Token = nullptr);
  void WriteBuffer(const TBytes& Data, int32_t Offset, int32_t Count);
  void WriteBuffer(const TBytes& Data) { WriteBuffer(Data, 0, int32_t(Data.size())); }
  void WriteStream(TStream* Stream);
  void WriteFormData(const TStrings& Values, Encoding* Enc = nullptr);
  TBytes GetRequestData() const;
  void Abort();
  void ReleaseConnection();
  // Keeps a copy of Source's TLS session and offers it for resumption on
  // this request's next secure connection.
  void CopySessionInfo(const TScHttpWebRequest& Source);
  bool GetIsSecure() const;
  TScHttpStatusCode GetStatusCode() const noexcept { return StatusCodeFromNumber(LastStatus_); }
  const std::string& StatusDescription() const noexcept { return StatusDescription_; }

  // The request's own header block as it goes on the wire.
  std::string BuildHeaderBlock() const;

  // Properties (the setters refuse changes while a connection is held).
  const std::string& RequestUri() const noexcept { return RequestUri_; }
  void SetRequestUri(const std::string& V);
  TScRequestMethod Method() const noexcept { return Method_; }
  void SetMethod(TScRequestMethod V) { CheckIdle(); Method_ = V; }
  int64_t ContentLength() const noexcept { return ContentLength_; }
  void SetContentLength(int64_t V) { CheckIdle(); ContentLength_ = V; }
  bool KeepAlive() const noexcept { return KeepAlive_; }
  void SetKeepAlive(bool V);
  int32_t ReadWriteTimeout() const noexcept { return ReadWriteTimeout_; }
  void SetReadWriteTimeout(int32_t V);
  // The time by which every read of the answer (status line, headers, body)
  // has ended: past it a read raises seConnectionTimeout
  // (TScSecureConnection::SetReadDeadline). Unbounded by default.
  void SetReadDeadline(std::chrono::steady_clock::time_point V) noexcept { ReadDeadline_ = V; }
  bool SendChunked() const noexcept { return SendChunked_; }
  void SetSendChunked(bool V);
  const std::string& TransferEncoding() const noexcept { return TransferEncoding_; }
  void SetTransferEncoding(const std::string& V);
  const std::string& Connection() const noexcept { return Connection_; }
  void SetConnection(const std::string& V) { CheckIdle(); Connection_ = V; }
  void SetConnectionGroupName(const std::string& V) { CheckIdle(); ConnectionGroupName_ = V; }
  const std::string& ConnectionGroupName() const noexcept { return ConnectionGroupName_; }
  TScNetworkCredential* Credentials() { return &Credentials_; }
  TScWebProxy* Proxy() { return &Proxy_; }
  TScSSLClientOptions* SSLOptions() { return &SSLOptions_; }
  TScWebRequestHeaderCollection* Headers() { return Headers_.get(); }
  TStringList* Cookies() { return &Cookies_; }
  TScVersion* ProtocolVersion() { return &ProtocolVersion_; }

  // Plain properties written into the header block when set.
  std::string Accept, ContentType, Expect, From, Host, Range, Referer, Upgrade, UserAgent;
  TDateTime Date = 0, IfModifiedSince = 0;
  TScRequestCacheLevel CacheLevel = clDefault;
  TIPVersion IPVersion = ivIPv4;
  int32_t MaximumAutomaticRedirections = 50;
  int32_t MaximumAutomaticReconnections = 10;
  int32_t SendBlockSize = 16384;
  bool AsyncReceive = false;
  TScHttpStatusCodes AllowedStatusCodes;
  TStream* RequestStream = nullptr;
  TScOnGetNextChunkDataEvent OnGetNextChunkData;
  TScNotifyEvent OnConnected, OnAuthenticationNeeded, BeforeSendRequest, AfterSendRequest,
      AfterRetrieveHeaders;
  TScBeforeSendDataEvent BeforeSendData;
  // Upper bound on the seconds a 502/504 back-off sleeps in one pass.
  static constexpr int32_t MaxBackoffSeconds = 30;

  // Prepares a Digest answer to Challenge (WWW-Authenticate); false when the
  // challenge cannot be answered.
  bool BuildDigestAuthorization(const std::string& Challenge);

 private:
  void CheckIdle() const;
  void CheckAborted() const;
  void ValidateBeforeSend() const;
  void SplitAddress();
  std::string RequestTarget() const;
  bool UsesHttpProxy() const;
  void SendRequest(TScCancellationToken* Token);
  void SendBody(TScCancellationToken* Token);
  void SendPiece(const TBytes& Data, int32_t Offset, int32_t Count, TScCancellationToken* Token);
  void ReleaseCurrent(TScHttpWebResponse* Response, bool Reusable);
  void FollowRedirect(TScHttpWebResponse& R);
  void RunLoop(TScHttpWebResponse& R, TScCancellationToken* Token);

  std::string RequestUri_;
  TScRequestMethod Method_ = rmGET;
  int64_t ContentLength_ = -1;
  bool KeepAlive_ = true;
  int32_t ReadWriteTimeout_ = 15;
  std::chrono::steady_clock::time_point ReadDeadline_ = std::chrono::steady_clock::time_point::max();
  bool SendChunked_ = false;
  std::string TransferEncoding_;
  std::string Connection_;
  std::string ConnectionGroupName_;
  TScNetworkCredential Credentials_;
  TScWebProxy Proxy_;
  TScSSLClientOptions SSLOptions_;
  std::unique_ptr<TScWebRequestHeaderCollection> Headers_;
  TStringList Cookies_;
  TScVersion ProtocolVersion_{1, 1};

  mutable TCriticalSection Lock_;
  bool Aborted_ = false;
  TScConnectionRef Conn_;
  bool ConnPooled_ = false;  // Conn_ came from the pool
  std::string Address_;
  TScHttpParser::TUrlParts Parts_;
  int32_t PortNumber_ = 0;
  TBytes Body_;
  int64_t BytesSent_ = 0;
  int32_t LastStatus_ = 0;
  std::string StatusDescription_;
  std::string ServerMessage_;
  // Per GetResponse: the origin (scheme, host, port) the caller addressed,
  // and whether a redirect has left it -- credentials, Authorization
  // headers and cookies then stay behind.
  std::string FirstOrigin_;
  bool CrossOrigin_ = false;
  bool DigestTried_ = false;
  bool PooledFailed_ = false;
  // False only while the request writes its own CONNECT to an HTTP proxy.
  bool TunnelIsCallers_ = true;
  std::unique_ptr<TScSSLSessionInfo> Session_;
  // Whether the header block of the current pass reached the transport.
  bool HeadSent_ = false;
};

}  // namespace ax
