// sctool tls-connect and tls-serve: our TLS client and server on the
// command line, so that they can be run against any peer.
//
// The client connects, negotiates, optionally sends text or standard input,
// prints what comes back to standard output and a line about the session
// ("protocol=... cipher=... resumed=...") to standard error. The server
// listens on 127.0.0.1, prints "ACCEPT <port>" once it listens, and echoes
// what each client sends until that client closes.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/CRFunctions.Text.h"
#include "crypto/ScConsts.h"
#include "rtl/SysUtils.h"
#include "security/base/ScVioTcp.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScStorage.h"
#include "security/tls/ScSSLClient.h"
#include "security/tls/ScSecureSocket.h"
#include "sctool.h"

namespace sctool {

using namespace ax;

namespace {

struct TTlsArgs {
  std::vector<std::string> Positional;
  TScSSLProtocols Protocols{spTls12, spTls13};
  TScSSLCipherAlgorithmArray Suites;
  std::vector<TScKExNamedGroupType> Groups;
  std::string ServerName, CAFile, CertFile, KeyFile, SessIn, SessOut, Send;
  bool Insecure = false, Stdin = false, KeyUpdate = false, Renegotiate = false, Sync = false;
  bool Quiet = false, PostHandshakeAuth = false, AllowRenegotiation = false;
  int32_t Read = -1, Count = 1, Tickets = 0;
  // Milliseconds; 0 for no limit.
  int32_t TimeoutMs = 30000;

  // Whole seconds, as the sockets count time: a fraction is rounded up, so
  // that a limit given never becomes none.
  int32_t TimeoutSeconds() const { return TimeoutMs / 1000 + (TimeoutMs % 1000 ? 1 : 0); }
};

// The largest time-out in seconds whose milliseconds fit the sockets' count.
constexpr int64_t MaxTimeoutSeconds = INT32_MAX / 1000;

// Seconds as digits with an optional fraction after a point ("0.5", "30"),
// in milliseconds (a fraction below a millisecond is rounded up); false for
// any other text (a sign, an exponent, spaces) or a value above the largest.
bool ReadSeconds(const std::string& Text, int32_t& Milliseconds) {
  const size_t Point = Text.find('.');
  const std::string Whole = Text.substr(0, Point);
  const std::string Fraction = Point == std::string::npos ? std::string() : Text.substr(Point + 1);
  auto Digits = [](const std::string& S) {
    return std::all_of(S.begin(), S.end(), [](char C) { return C >= '0' && C <= '9'; });
  };
  if (Whole.empty() && Fraction.empty()) return false;
  if (!Digits(Whole) || !Digits(Fraction)) return false;
  int64_t Seconds = 0;
  for (char C : Whole) {
    Seconds = Seconds * 10 + (C - '0');
    if (Seconds > MaxTimeoutSeconds) return false;
  }
  int64_t Thousandths = 0;
  for (size_t I = 0; I < 3; ++I) Thousandths = Thousandths * 10 + (I < Fraction.size() ? Fraction[I] - '0' : 0);
  if (Fraction.find_first_not_of('0', 3) != std::string::npos) ++Thousandths;
  const int64_t Total = Seconds * 1000 + Thousandths;
  if (Total > INT32_MAX) return false;
  Milliseconds = int32_t(Total);
  return true;
}

const struct {
  const char* Name;
  TScSSLProtocol Protocol;
} ProtocolNames[] = {{"ssl3", spSsl3}, {"tls1", spTls1}, {"tls1.1", spTls11}, {"tls1.2", spTls12},
                     {"tls1.3", spTls13}};

const struct {
  const char* Name;
  TScKExNamedGroupType Group;
} GroupNames[] = {{"x25519", kex_x25519},       {"secp256r1", kex_secp256r1},
                  {"p-256", kex_secp256r1},      {"secp384r1", kex_secp384r1},
                  {"p-384", kex_secp384r1},      {"secp521r1", kex_secp521r1},
                  {"p-521", kex_secp521r1},      {"secp256k1", kex_secp256k1},
                  {"ffdhe2048", kex_ffDHE2048}, {"ffdhe3072", kex_ffDHE3072},
                  {"ffdhe4096", kex_ffDHE4096}, {"ffdhe6144", kex_ffDHE6144},
                  {"ffdhe8192", kex_ffDHE8192}};

std::vector<std::string> SplitList(const std::string& Text) {
  std::vector<std::string> R;
  std::stringstream S(Text);
  std::string Item;
  while (std::getline(S, Item, ',')) {
    Item = Trim(Item);
    if (!Item.empty()) R.push_back(Item);
  }
  return R;
}

std::string Lower(std::string S) {
  for (char& C : S) C = char(std::tolower(static_cast<unsigned char>(C)));
  return S;
}

const char* ProtocolText(TScSSLProtocol P) {
  for (const auto& N : ProtocolNames)
    if (N.Protocol == P) return N.Name;
  return "?";
}

// False with a message on standard error for an argument it cannot take.
bool ParseArgs(int Argc, char** Argv, TTlsArgs& A) {
  for (int I = 0; I < Argc; ++I) {
    const std::string Arg = Argv[I];
    auto Value = [&](std::string& Out) {
      if (I + 1 >= Argc) throw std::runtime_error(Arg + " needs a value");
      Out = Argv[++I];
    };
    auto Number = [&](int32_t& Out) {
      std::string V;
      Value(V);
      size_t Used = 0;
      try {
        Out = std::stoi(V, &Used);
      } catch (const std::logic_error&) {
        Used = 0;
      }
      if (V.empty() || Used != V.size() || std::isspace(static_cast<unsigned char>(V[0])))
        throw std::runtime_error(Arg + " needs a whole number, not '" + V + "'");
    };
    std::string V;
    if (Arg == "--protocols") {
      Value(V);
      A.Protocols = TScSSLProtocols();
      for (const std::string& Name : SplitList(Lower(V))) {
        bool Known = false;
        for (const auto& N : ProtocolNames)
          if (Name == N.Name) A.Protocols.Include(N.Protocol), Known = true;
        if (!Known) throw std::runtime_error("unknown protocol " + Name);
      }
    } else if (Arg == "--suites") {
      Value(V);
      for (const std::string& Name : SplitList(V)) A.Suites.push_back(TCipherSuites::NameToCipherAlgorithm(Name));
    } else if (Arg == "--groups") {
      Value(V);
      for (const std::string& Name : SplitList(Lower(V))) {
        bool Known = false;
        for (const auto& N : GroupNames)
          if (Name == N.Name) A.Groups.push_back(N.Group), Known = true;
        if (!Known) throw std::runtime_error("unknown group " + Name);
      }
    } else if (Arg == "--servername") {
      Value(A.ServerName);
    } else if (Arg == "--cafile") {
      Value(A.CAFile);
    } else if (Arg == "--cert") {
      Value(A.CertFile);
    } else if (Arg == "--key") {
      Value(A.KeyFile);
    } else if (Arg == "--sess-in") {
      Value(A.SessIn);
    } else if (Arg == "--sess-out") {
      Value(A.SessOut);
    } else if (Arg == "--send") {
      Value(A.Send);
    } else if (Arg == "--read") {
      Number(A.Read);
    } else if (Arg == "--count") {
      Number(A.Count);
    } else if (Arg == "--tickets") {
      Number(A.Tickets);
    } else if (Arg == "--timeout") {
      Value(V);
      if (!ReadSeconds(V, A.TimeoutMs))
        throw std::runtime_error(Arg + " needs a number of seconds from 0 to " + std::to_string(MaxTimeoutSeconds) +
                                 ", not '" + V + "'");
    } else if (Arg == "--insecure") {
      A.Insecure = true;
    } else if (Arg == "--stdin") {
      A.Stdin = true;
    } else if (Arg == "--key-update") {
      A.KeyUpdate = true;
    } else if (Arg == "--renegotiate") {
      A.Renegotiate = true;
    } else if (Arg == "--post-handshake-auth") {
      A.PostHandshakeAuth = true;
    } else if (Arg == "--allow-renegotiation") {
      A.AllowRenegotiation = true;
    } else if (Arg == "--sync") {
      A.Sync = true;
    } else if (Arg == "--quiet") {
      A.Quiet = true;
    } else if (Arg.compare(0, 2, "--") == 0) {
      throw std::runtime_error("unknown option " + Arg);
    } else {
      A.Positional.push_back(Arg);
    }
  }
  return true;
}

// Every certificate of a file, in the order it holds them (PEM blocks one
// after another, or one DER certificate): a chain to present, leaf first,
// or the CAs to trust. The first certificate takes the private key of
// KeyFile when one is named.
std::unique_ptr<TScMemoryStorage> LoadCertificates(const std::string& CertFile, const std::string& KeyFile) {
  auto Storage = std::make_unique<TScMemoryStorage>();
  Storage->ImportCertificates(CertFile, "certificate");
  TScCertificateList* List = Storage->Certificates();
  if (List->GetCount() == 0) throw std::runtime_error("no certificate in " + CertFile);
  if (!KeyFile.empty()) List->GetCertificate(0)->GetKey()->ImportFromFile(KeyFile);
  return Storage;
}

std::vector<TScCertificate*> CertificatesOf(TScStorage& Storage) {
  std::vector<TScCertificate*> R;
  TScCertificateList* List = Storage.Certificates();
  for (int32_t I = 0; I < List->GetCount(); ++I) R.push_back(List->GetCertificate(I));
  return R;
}

// The trusted storage adds its certificates to the system's roots; a CA
// file names the only CAs trusted, as a single CA did: a chain the check
// passed must run through one of them, else it ends at no trusted CA.
void TrustOnlyCAFile(TScStorage& CAs, const std::vector<TScCertificate*>& Chain, TScCertificateStatusSet& Status) {
  for (TScCertificate* CA : CertificatesOf(CAs)) {
    TBytes Trusted;
    CA->GetRawData(Trusted);
    for (TScCertificate* C : Chain) {
      TBytes Der;
      C->GetRawData(Der);
      if (Der == Trusted) return;
    }
  }
  Status.Include(csUntrustedRoot);
}

// A session kept between runs as "name=value" lines (hex for bytes).
void SaveSession(const std::string& File, const TScSSLSessionInfo& S) {
  std::ofstream F(File);
  F << "protocol=" << ProtocolText(S.Protocol) << "\n";
  std::string Suite;
  TCipherSuites::GetCipherName(Suite, S.CipherAlgorithm);
  F << "cipher=" << Suite << "\n";
  F << "master=" << BytesToHex(S.MasterSecret()) << "\n";
  F << "session-id=" << BytesToHex(S.SessionId) << "\n";
  F << "ems=" << (S.ExtendedMasterSecret ? 1 : 0) << "\n";
  F << "tls13-declined=" << (S.Tls13Declined ? 1 : 0) << "\n";
  for (const TBytes& Der : S.PeerCertificates) F << "peer-certificate=" << BytesToHex(Der) << "\n";
  for (int32_t I = 0; I < S.Tickets().Count(); ++I) {
    const TScNewSessionTicket& T = S.Tickets().Item(I);
    F << "ticket=" << BytesToHex(T.Ticket) << "," << T.Lifetime << "," << T.AgeAdd << ","
      << BytesToHex(T.Nonce) << "," << T.CreateTime << "\n";
  }
}

// One field of a session file that does not read: the file, the line and
// the field are named, so that a hand-edited file can be put right.
class TSessionFileField {
 public:
  TSessionFileField(const std::string& File, int32_t Line, const std::string& Key)
      : Where_("session file " + File + " line " + std::to_string(Line) + ": " + Key) {}

  [[noreturn]] void Fail(const std::string& What) const { throw std::runtime_error(Where_ + ": " + What); }

  TBytes Hex(const std::string& Text) const {
    if (Text.size() % 2) Fail("an odd number of hexadecimal digits");
    TBytes R;
    R.reserve(Text.size() / 2);
    for (size_t I = 0; I < Text.size(); I += 2) {
      const int High = Digit(Text[I]), Low = Digit(Text[I + 1]);
      if (High < 0 || Low < 0) Fail("not hexadecimal");
      R.push_back(uint8_t(High * 16 + Low));
    }
    return R;
  }

  // A decimal number from Low to High, digits only after an optional "-".
  int64_t Number(const std::string& Text, int64_t Low, int64_t High) const {
    size_t I = !Text.empty() && Text[0] == '-' ? 1 : 0;
    if (I == Text.size() || Text.size() - I > 18) Fail("not a number from " + std::to_string(Low) + " to " + std::to_string(High));
    int64_t V = 0;
    for (; I < Text.size(); ++I) {
      if (Text[I] < '0' || Text[I] > '9') Fail("not a number from " + std::to_string(Low) + " to " + std::to_string(High));
      V = V * 10 + (Text[I] - '0');
    }
    if (Text[0] == '-') V = -V;
    if (V < Low || V > High) Fail("not a number from " + std::to_string(Low) + " to " + std::to_string(High));
    return V;
  }

 private:
  static int Digit(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
  }

  std::string Where_;
};

// Reads what SaveSession wrote. A field that does not read stops the
// client with its place; whether the values make a session the client may
// offer is the TLS layer's to judge.
void LoadSession(const std::string& File, TScSSLSessionInfo& S) {
  std::ifstream F(File);
  if (!F) throw std::runtime_error("cannot read " + File);
  std::string Line;
  for (int32_t N = 1; std::getline(F, Line); ++N) {
    const size_t Eq = Line.find('=');
    if (Eq == std::string::npos) continue;
    const std::string Key = Line.substr(0, Eq), Value = Line.substr(Eq + 1);
    const TSessionFileField Field(File, N, Key);
    if (Key == "protocol") {
      bool Known = false;
      for (const auto& P : ProtocolNames)
        if (Value == P.Name) S.Protocol = P.Protocol, Known = true;
      if (!Known) Field.Fail("no protocol of that name");
    } else if (Key == "cipher") {
      try {
        S.CipherAlgorithm = TCipherSuites::NameToCipherAlgorithm(Value);
      } catch (const EScError&) {
        Field.Fail("no cipher suite of that name");
      }
    } else if (Key == "master") {
      S.SetMasterSecret(Field.Hex(Value));
    } else if (Key == "session-id") {
      S.SessionId = Field.Hex(Value);
    } else if (Key == "ems") {
      S.ExtendedMasterSecret = Field.Number(Value, 0, 1) == 1;
    } else if (Key == "tls13-declined") {
      S.Tls13Declined = Field.Number(Value, 0, 1) == 1;
    } else if (Key == "peer-certificate") {
      S.PeerCertificates.push_back(Field.Hex(Value));
    } else if (Key == "ticket") {
      // ticket,lifetime,age-add,nonce,create-time: every part in its place,
      // the nonce empty where there is none.
      std::vector<std::string> P;
      std::stringstream Parts(Value);
      for (std::string Part; std::getline(Parts, Part, ',');) P.push_back(Part);
      if (!Value.empty() && Value.back() == ',') P.push_back(std::string());
      if (P.size() != 5) Field.Fail("not ticket,lifetime,age-add,nonce,create-time");
      auto T = std::make_unique<TScNewSessionTicket>();
      T->Ticket = Field.Hex(P[0]);
      T->Lifetime = uint32_t(Field.Number(P[1], 0, UINT32_MAX));
      T->AgeAdd = uint32_t(Field.Number(P[2], 0, UINT32_MAX));
      T->Nonce = Field.Hex(P[3]);
      T->CreateTime = int32_t(Field.Number(P[4], INT32_MIN, INT32_MAX));
      S.Tickets().Add(std::move(T));
    }
  }
}

void PrintSession(const char* Who, TSecureController* C) {
  if (!C) return;
  TScSSLSessionInfo& S = C->GetSessionInfo();
  std::string Suite;
  TCipherSuites::GetCipherName(Suite, S.CipherAlgorithm);
  std::fprintf(stderr, "%s: protocol=%s cipher=%s resumed=%s\n", Who, ProtocolText(S.Protocol),
               Suite.c_str(), C->RecordLayer().Handshake().Abbreviated() ? "yes" : "no");
}

void OfferGroups(TTLSHelloExtensions& Hello, const std::vector<TScKExNamedGroupType>& Groups) {
  if (Groups.empty()) return;
  auto& List = Hello.FindOrCreate<TTLSSupportedGroupsExtension>();
  List.Clear();
  for (TScKExNamedGroupType G : Groups) List.Add(G);
  // One key share, for the first group; a server that wants another asks
  // for it.
  auto& Share = Hello.FindOrCreate<TTLSKeyShareExtension>();
  Share.Clear();
  Share.AddGroup(Groups.front());
}

int Connect(const TTlsArgs& A) {
  if (A.Positional.size() != 2) throw std::runtime_error("tls-connect needs HOST PORT");
  TScSSLClient Client;
  Client.SetHostName(A.Positional[0]);
  Client.SetPort(std::stoi(A.Positional[1]));
  Client.SetTimeout(A.TimeoutSeconds());
  Client.SetAsyncReceive(!A.Sync);
  Client.SetProtocols(A.Protocols);
  if (!A.Suites.empty()) {
    TScSSLCipherSuites Suites;
    for (TScSSLCipherAlgorithm S : A.Suites) Suites.AddSuite(S);
    Client.SetCipherSuites(Suites);
  }
  OfferGroups(Client.ClientHelloExtensions(), A.Groups);
  Client.SecurityOptions().ServerName = A.ServerName;
  Client.SecurityOptions().TrustServerCertificate = A.Insecure;
  Client.SecurityOptions().UseClientInitiatedRenegotiation = A.Renegotiate;
  Client.SecurityOptions().AllowRenegotiation = A.AllowRenegotiation;
  Client.SecurityOptions().SetUsePostHandshakeAuth(A.PostHandshakeAuth);
  // Every certificate of the CA file is trusted; every certificate of the
  // certificate file is sent, the first (the client's own) ahead.
  std::unique_ptr<TScMemoryStorage> CAs, Mine;
  if (!A.CAFile.empty()) {
    CAs = LoadCertificates(A.CAFile, "");
    Client.SetStorage(CAs.get());
    Client.SecurityOptions().TrustStorageCertificates = true;
    Client.OnServerCertificateValidation = [&CAs](TObject*, TScCertificate*, const std::vector<TScCertificate*>& Chain,
                                                  TScCertificateStatusSet& Status) {
      TrustOnlyCAFile(*CAs, Chain, Status);
    };
  }
  if (!A.CertFile.empty()) {
    Mine = LoadCertificates(A.CertFile, A.KeyFile.empty() ? A.CertFile : A.KeyFile);
    std::vector<TScCertificate*> Chain = CertificatesOf(*Mine);
    Client.SetClientCertificate(Chain.front());
    Client.SetClientCertificateIssuers(std::vector<TScCertificate*>(Chain.begin() + 1, Chain.end()));
  }
  // A session to keep asks for a ticket too: a server without a session
  // cache resumes only through one.
  if (!A.SessOut.empty()) Client.SecurityOptions().SetUseSecureSessionResumption(true);
  if (!A.SessIn.empty()) {
    TScSSLSessionInfo Session;
    LoadSession(A.SessIn, Session);
    Client.SecurityOptions().SetUseSecureSessionResumption(true);
    Client.SetSessionInfo(&Session);
  }
  Client.Connect();
  Client.SetIsSecure(true);
  if (!A.Quiet) PrintSession("client", Client.Socket()->Controller());
  if (A.KeyUpdate || A.Renegotiate) Client.Renegotiate();

  std::string Out = A.Send;
  if (A.Stdin) Out.append(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  if (!Out.empty()) Client.WriteBuffer(TBytes(Out.begin(), Out.end()), 0, int32_t(Out.size()));

  // What comes back: the asked count, or everything until the peer closes.
  int64_t Total = 0;
  TBytes In(65536, 0);
  while (A.Read < 0 || Total < A.Read) {
    const int32_t Want = A.Read < 0 ? int32_t(In.size()) : int32_t(std::min<int64_t>(In.size(), A.Read - Total));
    int32_t N = 0;
    try {
      N = Client.ReadNoWait(In, 0, Want);
    } catch (const EScError& E) {
      if (E.ErrorCode != seConnectionClosed && E.ErrorCode != seConnectionTimeout) throw;
    }
    if (N <= 0) break;
    std::fwrite(In.data(), 1, size_t(N), stdout);
    Total += N;
  }
  std::fflush(stdout);
  if (!A.SessOut.empty() && Client.GetSessionInfo()) SaveSession(A.SessOut, *Client.GetSessionInfo());
  Client.Disconnect();
  return 0;
}

int Serve(const TTlsArgs& A) {
  if (A.Positional.size() != 3) throw std::runtime_error("tls-serve needs PORT CERT KEY");
  // The server sends every certificate of its file, in the file's order;
  // every certificate of the CA file is trusted for client certificates.
  std::unique_ptr<TScMemoryStorage> Mine = LoadCertificates(A.Positional[1], A.Positional[2]);
  const std::vector<TScCertificate*> Chain = CertificatesOf(*Mine);
  std::unique_ptr<TScMemoryStorage> ClientCAs;
  if (!A.CAFile.empty()) ClientCAs = LoadCertificates(A.CAFile, "");
  TCRVioTcp Listener(nullptr, std::string(), "127.0.0.1", std::stoi(A.Positional[0]), ivIPv4);
  Listener.SetBindAddress("127.0.0.1");
  Listener.SetBindPort(std::stoi(A.Positional[0]));
  Listener.Bind();
  Listener.Listen(16);
  std::printf("ACCEPT %d\n", Listener.GetLocalPort());
  std::fflush(stdout);

  int Failures = 0;
  for (int32_t Served = 0; A.Count <= 0 || Served < A.Count; ++Served) {
    int64_t Handle = -1;
    TBytes Addr;
    // The listening socket does not block: wait until a client knocks.
    for (;;) {
      try {
        Listener.Accept(Handle, Addr);
        break;
      } catch (const SocketException&) {
        if (Listener.LastErrorCode != EAGAIN && Listener.LastErrorCode != EWOULDBLOCK) throw;
        Listener.WaitForData(1000);
      }
    }
    TTLSHelloExtensions In, Out;
    TSecureSocket Socket(Listener.CreateAccepted(Handle, Addr).release(), true);
    TScSecurityOptions O;
    O.ConnectionEnd = ceServer;
    O.Protocols = A.Protocols;
    O.CipherSuites = A.Suites;
    if (O.CipherSuites.empty()) {
      TScSSLCipherSuites Defaults;
      SetDefaultCipherSuites(Defaults, false);
      O.CipherSuites = Defaults.ToArray();
    }
    if (!A.Groups.empty()) {
      O.NamedGroups = TScKExNamedGroupTypes();
      for (TScKExNamedGroupType G : A.Groups) O.NamedGroups.Include(G);
    }
    O.ClientHelloExtensions = &In;
    O.ServerHelloExtensions = &Out;
    O.Timeout = A.TimeoutMs;
    O.SessionTicketCount = A.Tickets;
    O.AllowRenegotiation = true;
    O.RequestClientCertificate = ClientCAs != nullptr;
    O.TrustedStorage = ClientCAs.get();
    if (ClientCAs)
      O.OnRemoteCertificateValidation = [&ClientCAs](TScCertificate*, const std::vector<TScCertificate*>& Chain,
                                                     TScCertificateStatusSet& Status) {
        TrustOnlyCAFile(*ClientCAs, Chain, Status);
      };
    O.OnCertificateRequest = [&Chain](const TScDistinguishedNameList*, TScCertificateList* List) {
      for (TScCertificate* C : Chain) {
        std::unique_ptr<TScCertificate> Copy = CopyCertificateWithKey(*C);
        List->Add(Copy, false);
      }
    };
    Socket.SetOptions(O);
    // Every read of the transport, the handshake's too, ends at the limit:
    // a client that sends nothing holds the server no longer.
    Socket.SetTimeout(A.TimeoutSeconds());
    try {
      Socket.SetIsSecure(true);
      if (!A.Quiet) PrintSession("server", Socket.Controller());
      TBytes Buf(65536, 0);
      bool First = true;
      for (;;) {
        int32_t N = 0;
        try {
          N = Socket.ReadNoWait(Buf, 0, int32_t(Buf.size()));
        } catch (const EScError& E) {
          // A client that drops the connection without a close
          // notification ends its session all the same.
          if (E.ErrorCode != seConnectionClosed) throw;
        }
        if (N <= 0) break;
        if (First && (A.KeyUpdate || A.Renegotiate)) Socket.Renegotiate();
        First = false;
        Socket.Write(Buf, 0, N);
      }
      Socket.Shutdown();
    } catch (const std::exception& E) {
      ++Failures;
      std::fprintf(stderr, "server: connection %d failed: %s\n", Served + 1, E.what());
    }
    try {
      Socket.Close();
    } catch (const std::exception&) {
    }
  }
  return Failures == 0 ? 0 : 1;
}

}  // namespace

int RunTls(const std::string& Command, int Argc, char** Argv) {
  TTlsArgs A;
  try {
    ParseArgs(Argc, Argv, A);
    return Command == "tls-connect" ? Connect(A) : Serve(A);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "sctool %s: %s\n", Command.c_str(), E.what());
    return 1;
  }
}

}  // namespace sctool
