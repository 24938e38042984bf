// Status codes, header collections and the HTTP response with its body
// reader (Content-Length, chunked, or to the end of the connection).
#include <algorithm>
#include <cctype>
#include <climits>
#include <functional>

#include "core/CREncoding.h"
#include "core/CRFunctions.Date.h"
#include "rtl/SysUtils.h"
#include "security/web/CRHttp.h"

namespace ax {

namespace {

const int16_t kStatusNumbers[HttpStatusCodeCount] = {
    202, 208, 502, 400, 409, 100, 201, 103, 417, 424, 403, 302, 504, 410, 505, 226, 507,
    500, 411, 423, 508, 405, 421, 301, 300, 207, 511, 204, 203, 406, 510, 404, 501, 304,
    200, 206, 402, 308, 412, 428, 102, 407, 302, 307, 303, 416, 413, 431, 408, 414, 205,
    303, 503, 101, 307, 429, 401, 451, 422, 415, 306, 426, 305, 506, 0};

// A header block of more lines, or more bytes, than this is refused.
constexpr int32_t kMaxHeaderLines = 10000;
constexpr size_t kMaxHeaderBytes = 1 << 20;
// A body left unread is read off for reuse of the connection only up to this size.
constexpr int64_t kMaxDrain = 1 << 20;

// A CR, LF or NUL inside a line of the head, a chunk size or a trailer would
// let one field stand as two, or two as one (RFC 9110 5.5, RFC 9112 2.2);
// any other control character but HTAB is no part of a field value, a
// reason phrase or a chunk line either, and trimmed off a line's ends it
// would make a field that another reader takes otherwise. A line holding
// one is refused, never joined, cut or trimmed.
bool CleanLine(const std::string& Line) {
  return std::none_of(Line.begin(), Line.end(), [](char C) {
    const uint8_t B = uint8_t(C);
    return (B < 0x20 && C != '\t') || B == 0x7F;
  });
}

bool AllDigits(const std::string& S) {
  return !S.empty() && std::all_of(S.begin(), S.end(), [](char C) { return C >= '0' && C <= '9'; });
}

}  // namespace

TScHttpStatusCode StatusCodeFromNumber(int32_t Number) noexcept {
  for (int32_t I = 0; I < HttpStatusCodeCount; ++I)
    if (kStatusNumbers[I] == Number) return TScHttpStatusCode(I);
  return scUnknown;
}

int32_t StatusCodeNumber(TScHttpStatusCode Code) noexcept {
  return Code < HttpStatusCodeCount ? kStatusNumbers[Code] : 0;
}

// ---------------------------------------------------------------------------
// Header collections

std::string TScWebHeaderCollection::GetText() const {
  std::string S;
  S.reserve(1024);
  for (int32_t I = 0; I < Count(); ++I) S += GetKey(I) + ": " + GetValue(I) + "\r\n";
  return S;
}

std::string TScWebHeaderCollection::GetStorageText() const {
  std::string S;
  for (int32_t I = 0; I < Count(); ++I) S += GetKey(I) + "=" + GetValue(I) + "\r\n";
  return S;
}

void TScWebHeaderCollection::SetStorageText(const std::string& Text) {
  Clear();
  size_t Pos = 0;
  while (Pos < Text.size()) {
    size_t End = Text.find_first_of("\r\n", Pos);
    if (End == std::string::npos) End = Text.size();
    const std::string Line = Text.substr(Pos, End - Pos);
    Pos = End;
    if (Pos < Text.size()) Pos += (Text[Pos] == '\r' && Pos + 1 < Text.size() && Text[Pos + 1] == '\n') ? 2 : 1;
    const size_t Eq = Line.find('=');
    if (Eq == std::string::npos) {
      Add(Line, std::string());
    } else {
      const std::string Name = Line.substr(0, Eq);
      // The value a name carries on its first line serves every line of that name.
      std::string Value;
      if (!TryGetValue(Name, Value)) Value = Line.substr(Eq + 1);
      Add(Name, Value);
    }
  }
}

void TScWebRequestHeaderCollection::ValidateItem(const std::string& Name, const std::string& Value) {
  if (OnCheckNewStrValue) {
    OnCheckNewStrValue(Name, Value);
    return;
  }
  if (IsProtectedName(Name)) throw Exception(ProtectedNameMessage(Name));
}

bool TScWebRequestHeaderCollection::IsProtectedName(const std::string& Name) {
  static const char* const kProtected[] = {
      "Accept", "Cache-Control", "Connection", "Content-Length", "Content-Type", "Cookie", "Date",
      "Expect", "From", "Host", "If-Modified-Since", "Port", "Pragma", "Proxy-Connection", "Range",
      "Referer", "Transfer-Encoding", "Upgrade", "User-Agent"};
  return std::any_of(std::begin(kProtected), std::end(kProtected), [&](const char* P) { return SameText(Name, P); });
}

std::string TScWebRequestHeaderCollection::ProtectedNameMessage(const std::string& Name) {
  return Format("The '%s' header must be modified using the appropriate property or method", {Name});
}

std::string TScWebRequestHeaderCollection::GetText() const { return Owner_->BuildHeaderBlock(); }

// ---------------------------------------------------------------------------
// TScHttpWebResponse

TScHttpWebResponse::TScHttpWebResponse()
    : Headers_(std::make_unique<TScWebResponseHeaderCollection>(this)) {}

TScHttpWebResponse::~TScHttpWebResponse() {
  if (!Connection_) return;
  bool Reusable = false;
  try {
    Reusable = Drain();
  } catch (...) {
  }
  try {
    DropConnection(Reusable);
  } catch (...) {
  }
}

void TScHttpWebResponse::DropConnection(bool Reusable) {
  TScSecureConnection* C = Connection_.Get();
  if (!C) return;
  if (C->Pool) {
    if (Reusable && !ServerCloses_) C->ReturnToPool();
    else C->Release();
  }
  Connection_.Reset();
}

bool TScHttpWebResponse::BodyComplete() const noexcept {
  return HeadersRead_ && !BodyFailed_ && !Chunked_ && ContentLength_ >= 0 && BytesRead_ >= ContentLength_;
}

bool TScHttpWebResponse::Drain() {
  // A body whose reading failed once may have left the connection anywhere
  // inside the answer: it never serves another request.
  if (!HeadersRead_ || BodyFailed_ || ReadFailed_ || PendingFailure_) return false;
  if (!Chunked_ && ContentLength_ < 0) {
    // The body runs to the end of the connection: it cannot serve again.
    return false;
  }
  const int64_t Start = BytesRead_;
  try {
    while (!BodyComplete()) {
      if (BytesRead_ - Start > kMaxDrain) return false;
      if (Read(nullptr, 0, INT32_MAX) == 0 && !BodyComplete()) return false;
    }
  } catch (...) {
    return false;
  }
  return true;
}

void TScHttpWebResponse::RetrieveHeaders(TScCancellationToken* Token) {
  TScSecureConnection* C = Connection_.Get();
  if (!C) throw HttpException("Unknown protocol");
  std::function<void()> Check;
  if (Token) Check = [Token] { Token->CheckCanceled(); };
  StatusCode_ = 0;
  StatusDescription_.clear();
  RetryAfter_ = 0;
  ContentLength_ = -1;
  BytesRead_ = 0;
  Chunked_ = false;
  InTrailer_ = false;
  ChunkEndLeft_ = 0;
  BodyFailed_ = false;
  ReadFailed_ = false;
  PendingFailure_ = nullptr;
  ServerCloses_ = false;
  HeadersRead_ = false;
  Headers_->Clear();
  std::string Line;
  for (;;) {
    C->ReadLine(Line, Check);
    if (Line.size() < 5 || UpperCase(Line.substr(0, 5)) != "HTTP/") throw HttpException("Unknown protocol");
    if (!CleanLine(Line)) throw HttpException("Protocol error: message is invalid");
    size_t Blank = Line.find(' ', 5);
    ProtocolVersion_.Parse(Trim(Line.substr(5, Blank == std::string::npos ? std::string::npos : Blank - 5)));
    StatusCode_ = 0;
    StatusDescription_.clear();
    // The code is exactly three digits (RFC 9112 4) and may end the line: a
    // reason phrase is optional. A line without one is no answer to act on
    // (status 0 would pass for "no status" further on).
    const size_t Next = Blank == std::string::npos ? std::string::npos : Line.find(' ', Blank + 1);
    const std::string Code = Blank == std::string::npos ? std::string()
                             : Line.substr(Blank + 1, Next == std::string::npos ? std::string::npos : Next - Blank - 1);
    int32_t N = 0;
    if (Code.size() != 3 || !AllDigits(Code) || !TryStrToInt(Code, N))
      throw HttpException("Protocol error: message is invalid");
    // Status codes run from 100 to 599 (RFC 9110 15): any other is no
    // answer whose class the client could act on.
    if (N < 100 || N > 599) throw HttpException(Format("Protocol error: status code %s is invalid", {Code}));
    StatusCode_ = N;
    StatusDescription_ = Next == std::string::npos ? std::string() : Line.substr(Next + 1);
    Headers_->Clear();
    ReadFields(Check);
    // Interim answers (100 Continue and the like) precede the real one.
    if (StatusCode_ >= 100 && StatusCode_ < 200 && StatusCode_ != 101) continue;
    break;
  }
  HeadersRead_ = true;
  Cookies_.Clear();
  std::string V;
  if (Headers_->TryGetValue("Set-Cookie", V))
    for (const std::string& Item : TScHttpParser::SplitValues(V, ';')) Cookies_.Add(Item);
  Location_ = Headers_->GetValueByName("Location");
  WWWAuthenticate_ = Headers_->GetValueByName("WWW-Authenticate");
  int32_t Retry = 0;
  RetryAfter_ = TryStrToInt(Headers_->GetValueByName("Retry-After"), Retry) ? Retry : 0;

  // Whether the server ends the connection after this answer.
  const std::string Conn = Headers_->GetValueByName("Connection");
  if (TScHttpParser::ListContains("close", Conn)) ServerCloses_ = true;
  if (ProtocolVersion_.Major == 1 && ProtocolVersion_.Minor == 0 &&
      !TScHttpParser::ListContains("keep-alive", Conn))
    ServerCloses_ = true;

  // Answers that never carry a body, whatever their headers say.
  if (Method_ == rmHEAD || StatusCode_ == 204 || StatusCode_ == 304 || StatusCode_ == 101 ||
      (Method_ == rmCONNECT && StatusCode_ >= 200 && StatusCode_ < 300)) {
    ContentLength_ = 0;
    return;
  }
  if (Headers_->IndexOf("Transfer-Encoding") >= 0) {
    // Only the chunked coding is decoded, once: a body under any other
    // coding would reach the caller still coded. "identity" is no transfer
    // coding (RFC 9112 7): a reader of the older rules frames a body under it
    // by its Content-Length, where the final coding frames it now.
    bool SeenChunked = false;
    for (int32_t I = 0; I < Headers_->Count(); ++I) {
      if (!SameText(Headers_->GetKey(I), "Transfer-Encoding")) continue;
      for (const std::string& Item : TScHttpParser::SplitValues(Headers_->GetValue(I), ',')) {
        if (Item.empty()) continue;
        if (!SameText(Item, "chunked") || SeenChunked) {
          BodyFailed_ = true;
          ServerCloses_ = true;
          // The server's text is quoted cut: a field may run to a megabyte.
          throw HttpException(
              Format("Protocol error: transfer coding \"%s\" is not supported", {ValueInMessage(Item)}));
        }
        SeenChunked = true;
      }
    }
    if (SeenChunked) {
      Chunked_ = true;
      ContentLength_ = 0;
    }
    // A message that also names a length is ambiguous, and an HTTP/1.0
    // reader knows no transfer coding (RFC 9112 6.1): read it by its coding,
    // but never reuse the connection after it.
    if (Headers_->IndexOf("Content-Length") >= 0) ServerCloses_ = true;
    if (ProtocolVersion_.Major == 1 && ProtocolVersion_.Minor == 0) ServerCloses_ = true;
    return;
  }
  // Every Content-Length line must hold the same plain decimal number.
  bool Seen = false;
  for (int32_t I = 0; I < Headers_->Count(); ++I) {
    if (!SameText(Headers_->GetKey(I), "Content-Length")) continue;
    const std::string T = Headers_->GetValue(I);
    int64_t N = 0;
    if (!AllDigits(T) || T.size() > 18 || !TryStrToInt64(T, N) || (Seen && N != ContentLength_)) {
      BodyFailed_ = true;
      ServerCloses_ = true;
      throw HttpException("Protocol error: message length is invalid");
    }
    ContentLength_ = N;
    Seen = true;
  }
}

int32_t TScHttpWebResponse::PlainRead(TBytes* Buffer, int32_t Offset, int32_t Count) {
  TScSecureConnection* C = Connection_.Get();
  if (!C || !C->GetConnected() || Count <= 0) return 0;
  if (ContentLength_ >= 0) {
    if (BytesRead_ >= ContentLength_) return 0;
    Count = int32_t(std::min<int64_t>(Count, ContentLength_ - BytesRead_));
  }
  int32_t N = C->ReadFromBuffer(Buffer, Offset, Count);
  while (N < Count && (N == 0 || ContentLength_ >= 0 || C->WaitForData(0))) {
    int32_t R;
    try {
      R = C->ReadNoWait(Buffer, Offset + N, Count - N);
    } catch (...) {
      // Bytes already in the caller's buffer are counted and delivered.
      if (N == 0) throw;
      KeepFailure(std::current_exception());
      break;
    }
    if (R <= 0) {
      if (ContentLength_ >= 0) {
        // A delimited body that stops short is an error, never a quiet end.
        BodyFailed_ = true;
        Chunked_ = false;
        std::exception_ptr Failure;
        try {
          if (C->Vio() && !C->Vio()->LastError.empty()) C->RaiseLastError();
          throw HttpException("Protocol error: message length is invalid");
        } catch (...) {
          Failure = std::current_exception();
        }
        if (N == 0) std::rethrow_exception(Failure);
        PendingFailure_ = Failure;
      }
      break;
    }
    N += R;
  }
  BytesRead_ += N;
  if (OnProgress) {
    bool Cancel = false;
    OnProgress(this, ContentLength_, BytesRead_, Cancel);
    if (Cancel) throw OperationCanceledException("Data reading canceled");
  }
  return N;
}

void TScHttpWebResponse::ReadFields(const std::function<void()>& Check) {
  const int32_t First = Headers_->Count();
  std::string Line;
  size_t Bytes = 0;
  for (int32_t Lines = 0;; ++Lines) {
    Connection_->ReadLine(Line, Check);
    if (Line.empty()) return;
    Bytes += Line.size();
    if (Lines >= kMaxHeaderLines || Bytes > kMaxHeaderBytes || !CleanLine(Line))
      throw HttpException("Protocol error: message is invalid");
    if (Line[0] == ' ' || Line[0] == '\t') {
      // A line that starts with a blank continues the field before it
      // (obs-fold, RFC 9112 5.2): the fold stands for one blank. Before any
      // field of the block there is nothing to continue.
      if (Headers_->Count() == First) throw HttpException("Protocol error: message is invalid");
      const int32_t Last = Headers_->Count() - 1;
      Headers_->SetValue(Last, Trim(Headers_->GetValue(Last) + " " + Trim(Line)));
      continue;
    }
    // A field line is a token, a colon at once, then its value (RFC 9112
    // 5.1): a blank before the colon, or no colon, makes a line that hops
    // read otherwise (`Transfer-Encoding : chunked` framed here by its
    // Content-Length, elsewhere as chunked).
    const size_t Colon = Line.find(':');
    if (Colon == std::string::npos || !IsHttpToken(Line.substr(0, Colon)))
      throw HttpException("Protocol error: message is invalid");
    std::string Name, Value;
    TScHttpParser::SplitHeader(Trim(Line), Name, Value);
    Headers_->Add(Name, Value);
  }
}

void TScHttpWebResponse::KeepFailure(std::exception_ptr Failure) {
  try {
    std::rethrow_exception(Failure);
  } catch (const SocketException& E) {
    // The peer was only quiet: nothing is lost, the next read waits anew.
    if (E.ErrorCode == ReadTimedOutCode) return;
    PendingFailure_ = Failure;
  } catch (...) {
    PendingFailure_ = Failure;
  }
}

void TScHttpWebResponse::RaiseCutShort() {
  Chunked_ = false;
  InTrailer_ = false;
  BodyFailed_ = true;
  if (Connection_->HasReadFailure()) Connection_->RaiseLastError();
  throw HttpException("Protocol error: the connection was closed before the end of the body");
}

void TScHttpWebResponse::ReadTrailer() {
  try {
    ReadFields(nullptr);
  } catch (const SocketException&) {
    // A failure of the connection (a time-out) is raised as it stands; the
    // part of a line read so far stays buffered for the next call. Without
    // one the connection ended cleanly inside the trailer.
    if (Connection_->HasReadFailure()) throw;
    RaiseCutShort();
  } catch (...) {
    Chunked_ = false;
    InTrailer_ = false;
    BodyFailed_ = true;
    throw;
  }
  InTrailer_ = false;
  Chunked_ = false;
}

void TScHttpWebResponse::ReadChunkEnd() {
  static constexpr char ChunkEnd[] = "\r\n";
  while (ChunkEndLeft_ > 0) {
    TBytes Byte(1, 0);
    int32_t K = Connection_->ReadFromBuffer(&Byte, 0, 1);
    if (K < 1) K = Connection_->ReadNoWait(&Byte, 0, 1);
    if (K < 1) RaiseCutShort();
    if (char(Byte[0]) != ChunkEnd[2 - ChunkEndLeft_]) {
      Chunked_ = false;
      BodyFailed_ = true;
      throw HttpException("Protocol error: message is invalid");
    }
    --ChunkEndLeft_;
  }
}

int32_t TScHttpWebResponse::ChunkedRead(TBytes* Buffer, int32_t Offset, int32_t Count) {
  if (!Connection_ || Count < 1 || !Chunked_) return 0;
  // What a time-out interrupted is read on first.
  if (ChunkEndLeft_ > 0) ReadChunkEnd();
  if (InTrailer_) {
    ReadTrailer();
    return 0;
  }
  if (BytesRead_ == ContentLength_) {
    std::string Line;
    try {
      Connection_->ReadLine(Line);
    } catch (const SocketException&) {
      // A failure of the connection (a reset, a time-out) is raised as it
      // stands. Without one the connection ended cleanly (close_notify, or
      // an end between records) where a chunk's size line belongs: the body
      // was cut short before its last chunk.
      if (Connection_->HasReadFailure()) throw;
      Chunked_ = false;
      BodyFailed_ = true;
      throw HttpException("Protocol error: the connection was closed before the end of the body");
    }
    std::string Size = Trim(Line.substr(0, Line.find(';')));
    // A size is 1 to 15 hexadecimal digits; anything else (an empty line
    // too: it is no last chunk) ends the body as invalid.
    const bool Hex = !Size.empty() && Size.size() <= 15 &&
                     std::all_of(Size.begin(), Size.end(), [](char Ch) { return std::isxdigit(uint8_t(Ch)); });
    if (!Hex || !CleanLine(Line)) {
      Chunked_ = false;
      BodyFailed_ = true;
      throw HttpException("Protocol error: message is invalid");
    }
    const int64_t N = int64_t(std::stoull(Size, nullptr, 16));
    if (N > INT64_MAX - ContentLength_) {
      Chunked_ = false;
      BodyFailed_ = true;
      throw HttpException("Protocol error: message is invalid");
    }
    if (N == 0) {
      InTrailer_ = true;
      ReadTrailer();
      return 0;
    }
    ContentLength_ += N;
  }
  const int32_t Want = int32_t(std::min<int64_t>(Count, ContentLength_ - BytesRead_));
  const int32_t Got = PlainRead(Buffer, Offset, Want);
  if (Got < Want) {
    // Bytes read before a time-out or a failure (kept for the next call)
    // are the caller's; the rest of the chunk follows.
    if (Got > 0) return Got;
    Chunked_ = false;
    BodyFailed_ = true;
    throw HttpException("Protocol error: message length is invalid");
  }
  if (BytesRead_ == ContentLength_) {
    ChunkEndLeft_ = 2;
    try {
      ReadChunkEnd();
    } catch (...) {
      KeepFailure(std::current_exception());
    }
  }
  return Got;
}

int32_t TScHttpWebResponse::Read(TBytes* Buffer, int32_t Offset, int32_t Count) {
  if (Buffer) CheckBufferRange(Buffer->size(), Offset, Count);
  if (PendingFailure_) {
    // Met after the bytes the last call delivered.
    ReadFailed_ = true;
    std::exception_ptr Failure;
    Failure.swap(PendingFailure_);
    std::rethrow_exception(Failure);
  }
  if (BodyFailed_) return 0;
  try {
    if (!Buffer) {
      // Discarding: in pieces, so no buffer of the caller's size is needed.
      TBytes Scratch(size_t(std::min(Count, 65536)), 0);
      return Chunked_ ? ChunkedRead(&Scratch, 0, int32_t(Scratch.size()))
                      : PlainRead(&Scratch, 0, int32_t(Scratch.size()));
    }
    return Chunked_ ? ChunkedRead(Buffer, Offset, Count) : PlainRead(Buffer, Offset, Count);
  } catch (...) {
    ReadFailed_ = true;
    throw;
  }
}

TBytes TScHttpWebResponse::ReadAsBytes() {
  TBytes Out;
  size_t Used = 0;
  for (;;) {
    if (Out.size() - Used < 1024) Out.resize(Out.size() + 4096);
    const int32_t N = Read(&Out, int32_t(Used), int32_t(Out.size() - Used));
    if (N <= 0) break;
    Used += size_t(N);
  }
  Out.resize(Used);
  return Out;
}

std::string TScHttpWebResponse::ReadAsString() {
  const TBytes B = ReadAsBytes();
  return std::string(B.begin(), B.end());
}

int32_t TScHttpWebResponse::ReadToStream(TStream* Stream) {
  if (ReadBuffer_.size() < 32768) ReadBuffer_.resize(32768);
  int32_t Total = 0;
  for (;;) {
    const int32_t N = Read(&ReadBuffer_, 0, int32_t(ReadBuffer_.size()));
    if (N <= 0) break;
    Stream->WriteBuffer(ReadBuffer_.data(), N);
    Total += N;
  }
  return Total;
}

std::string TScHttpWebResponse::GetResponseHeader(const std::string& Name) const {
  std::string V;
  if (!Headers_->TryGetValue(Name, V)) throw Exception(Format("\"%s\" header field is not found", {Name}));
  return V;
}

std::string TScHttpWebResponse::GetContentEncoding() const { return Headers_->GetValueByName("Content-Encoding"); }
std::string TScHttpWebResponse::GetContentType() const { return Headers_->GetValueByName("Content-Type"); }
std::string TScHttpWebResponse::GetServer() const { return Headers_->GetValueByName("Server"); }

TDateTime TScHttpWebResponse::GetLastModified() const {
  std::string V;
  if (!Headers_->TryGetValue("Last-Modified", V)) return 0;
  TDateTime D = 0;
  return TryParseHttpDateTime(V, D) ? D : 0;
}

bool TScHttpWebResponse::GetIsSecure() const { return Connection_ && Connection_->GetIsSecure(); }

bool TScHttpWebResponse::WaitForData(int32_t Timeout) {
  if (Chunked_) return true;
  if (!Connection_) return false;
  if (Connection_->ReadEnd() > Connection_->ReadPos()) return true;
  if (ContentLength_ >= 0) return BytesRead_ < ContentLength_;
  return Connection_->WaitForData(Timeout);
}

void TScHttpWebResponse::Abort() {
  if (Connection_) {
    Connection_->Disconnect();
    BodyFailed_ = true;
  }
}

}  // namespace ax
