// Shared pieces of the key tests: a random source with a fixed start and the key
// numbers as hexadecimal text for the Python oracle.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/TestTools.h"
#include "crypto/CRBigInteger.h"
#include "crypto/CRRandom.h"
#include "security/asn1/ScCurve25519.h"
#include "security/keys/ScKey.h"

namespace keytest {

// Deterministic bytes from a generator with a fixed start (given by the test, so
// a failure repeats).
class TSeededRandom : public ax::IScRandom {
 public:
  explicit TSeededRandom(uint64_t Seed) : Engine_(Seed) {}
  void AddRef() noexcept override {}
  void Release() noexcept override {}
  void Randomize(const ax::TBytes& Seed) override { Engine_.seed(Seed.empty() ? 0 : Seed[0]); }
  void Random(ax::TBytes& Buffer, int32_t Offset, int32_t Count) override {
    Random(Buffer.data() + Offset, Count);
  }
  void Random(uint8_t* Buffer, int32_t Count) override {
    for (int32_t i = 0; i < Count; ++i) Buffer[i] = uint8_t(Engine_());
  }

 private:
  std::mt19937_64 Engine_;
};

inline std::string Hex(const ax::TBigInteger& V) { return V.ToStringRadix(16); }

// A DER element of Tag around Body, with the shortest definite length.
inline ax::TBytes Tlv(uint8_t Tag, const ax::TBytes& Body) {
  ax::TBytes R{Tag};
  if (Body.size() < 0x80) {
    R.push_back(uint8_t(Body.size()));
  } else {
    ax::TBytes L;
    for (size_t N = Body.size(); N; N >>= 8) L.insert(L.begin(), uint8_t(N));
    R.push_back(uint8_t(0x80 | L.size()));
    R.insert(R.end(), L.begin(), L.end());
  }
  R.insert(R.end(), Body.begin(), Body.end());
  return R;
}

// The pieces one after another.
inline ax::TBytes Joined(const std::vector<ax::TBytes>& Parts) {
  ax::TBytes Out;
  for (const ax::TBytes& B : Parts) Out.insert(Out.end(), B.begin(), B.end());
  return Out;
}

// The content of the element that starts Der (definite lengths only).
inline ax::TBytes ContentOf(const ax::TBytes& Der) {
  size_t P = 1, N = Der.at(P++);
  if (N & 0x80) {
    const size_t Octets = N & 0x7F;
    N = 0;
    for (size_t K = 0; K < Octets; ++K) N = (N << 8) | Der.at(P++);
  }
  return ax::TBytes(Der.begin() + ptrdiff_t(P), Der.begin() + ptrdiff_t(P + N));
}

// The whole elements Content holds, in order.
inline std::vector<ax::TBytes> ElementsOf(const ax::TBytes& Content) {
  std::vector<ax::TBytes> Out;
  for (size_t P = 0; P < Content.size();) {
    const ax::TBytes Rest(Content.begin() + ptrdiff_t(P), Content.end());
    const size_t Whole = (Rest[1] & 0x80 ? 2 + (Rest[1] & 0x7F) : 2) + ContentOf(Rest).size();
    Out.emplace_back(Rest.begin(), Rest.begin() + ptrdiff_t(Whole));
    P += Whole;
  }
  return Out;
}

// The elements that fill Content exactly, or false when it is no such run
// of definite-length elements (any bytes may be passed).
inline bool SplitElements(const ax::TBytes& Content, std::vector<ax::TBytes>& Out) {
  Out.clear();
  for (size_t P = 0; P < Content.size();) {
    if (Content.size() - P < 2) return false;
    size_t Head = 2, N = Content[P + 1];
    if (N & 0x80) {
      const size_t Octets = N & 0x7F;
      if (Octets == 0 || Octets > 4 || Content.size() - P < 2 + Octets) return false;
      N = 0;
      for (size_t K = 0; K < Octets; ++K) N = (N << 8) | Content[P + 2 + K];
      Head += Octets;
    }
    if (N > Content.size() - P - Head) return false;
    Out.emplace_back(Content.begin() + ptrdiff_t(P), Content.begin() + ptrdiff_t(P + Head + N));
    P += Head + N;
  }
  return true;
}

// Der (a run of whole elements) with the INTEGER whose content is From
// given the content To at its Occurrence-th place (0 the first, in the
// order of the encoding), every length around it written again; Occurrence
// is counted down as INTEGERs of that content pass, and is -1 once one was
// replaced. Constructed elements are looked into, and so is an
// OCTET STRING whose content is one whole SEQUENCE (a safe of a PKCS #12
// file).
inline ax::TBytes WithIntegerReplaced(const ax::TBytes& Der, const ax::TBytes& From, const ax::TBytes& To,
                                      int& Occurrence) {
  std::vector<ax::TBytes> Elements;
  if (!SplitElements(Der, Elements)) return Der;
  ax::TBytes Out;
  for (const ax::TBytes& E : Elements) {
    const ax::TBytes C = ContentOf(E);
    std::vector<ax::TBytes> Inner;
    ax::TBytes Next = E;
    if (E[0] == 0x02 && C == From) {
      if (Occurrence >= 0 && Occurrence-- == 0) Next = Tlv(0x02, To);
    } else if ((E[0] & 0x20) || (E[0] == 0x04 && !C.empty() && C[0] == 0x30 && SplitElements(C, Inner) &&
                                 Inner.size() == 1)) {
      Next = Tlv(E[0], WithIntegerReplaced(C, From, To, Occurrence));
    }
    Out.insert(Out.end(), Next.begin(), Next.end());
  }
  return Out;
}

// A key as one line of text, the same form the Python oracle prints.
inline std::string Describe(ax::TScKey& K) {
  switch (K.Algorithm()) {
    case ax::aaRSA: {
      const ax::TScRSAData& D = K.RSAData();
      std::string S = "rsa " + Hex(D.PubMod) + " " + Hex(D.PubExp);
      if (K.IsPrivate()) S += " " + Hex(D.D);
      return S;
    }
    case ax::aaDSA: {
      const ax::TScDSAData& D = K.DSAData();
      std::string S = "dsa " + Hex(D.P) + " " + Hex(D.Q) + " " + Hex(D.G) + " " + Hex(D.Y);
      if (K.IsPrivate()) S += " " + Hex(D.X);
      return S;
    }
    case ax::aaEC: {
      const ax::TScECData& D = K.ECData();
      if (auto* X = dynamic_cast<ax::TScECCryptographyX25519*>(D.Crypto.get())) {
        auto* P = static_cast<const ax::TScECPointX25519*>(D.PublicPoint.get());
        std::string S = std::string(X->Mode == ax::TScECCryptographyX25519::mdEd25519 ? "ed25519 " : "x25519 ") +
                        testtools::HexOf(ax::TBytes(P->Bytes.begin(), P->Bytes.end()), true);
        if (K.IsPrivate()) S += " " + testtools::HexOf(D.PrivateSeed, true);
        return S;
      }
      ax::TBytes Point;
      D.Crypto->EncodePoint(Point, D.PublicPoint.get());
      std::string S = "ec " + testtools::HexOf(Point, true);
      if (K.IsPrivate()) S += " " + Hex(D.PrivateKey);
      return S;
    }
  }
  return "?";
}

// A whole file's bytes, or its text (empty when it cannot be read).
inline ax::TBytes ReadFileBytes(const std::filesystem::path& P) {
  std::ifstream F(P, std::ios::binary);
  return ax::TBytes((std::istreambuf_iterator<char>(F)), std::istreambuf_iterator<char>());
}
inline std::string ReadFileText(const std::filesystem::path& P) {
  std::ifstream F(P, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(F)), std::istreambuf_iterator<char>());
}

// A number from the environment (decimal, 0x hex or 0 octal), else Default:
// lets a run widen a randomized test or repeat it with another start.
inline uint64_t EnvOr(const char* Name, uint64_t Default) {
  const char* V = std::getenv(Name);
  return V ? std::strtoull(V, nullptr, 0) : Default;
}

// The oracle: Python's cryptography reads a key file and prints it in the
// form of Describe. Input lines: FORM PATH PASSWORD-HEX (or "-"), FORM one
// of der-priv, der-pub, pem-priv, pem-pub, ssh-priv, ssh-pub; ossl-priv and
// ossl-pub read the key with `openssl pkey -text` instead, for the forms
// Python's cryptography refuses.
inline const char* const kKeyOracleScript = R"PY(
import sys, subprocess, re
def ossl(path, pw, pub):
    cmd = ["openssl", "pkey", "-in", path, "-noout", "-text"]
    if pub: cmd.append("-pubin")
    if pw: cmd += ["-passin", "pass:" + pw.decode()]
    text = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    f, cur = {}, None
    for line in text.splitlines():
        if line.startswith(" "):
            if cur: f[cur] += line.strip()
            continue
        m = re.match(r"([A-Za-z]+):\s*(.*)$", line)
        cur = m.group(1) if m else None
        if cur: f[cur] = m.group(2).strip()
    def num(v):
        m = re.search(r"\(0x([0-9a-f]+)\)", v)
        return int(m.group(1), 16) if m else int(v.replace(":", ""), 16)
    H = lambda v: "%X" % num(v)
    if "modulus" in f or "Modulus" in f:
        out = ["rsa", H(f.get("modulus", f.get("Modulus"))), H(f.get("publicExponent", f.get("Exponent")))]
        if "privateExponent" in f: out.append(H(f["privateExponent"]))
    elif "P" in f and "G" in f:
        out = ["dsa", H(f["P"]), H(f["Q"]), H(f["G"]), H(f["pub"])]
        if "priv" in f: out.append(H(f["priv"]))
    else:
        out = ["ec", f["pub"].replace(":", "").upper()]
        if "priv" in f: out.append(H(f["priv"]))
    return " ".join(out)
from cryptography.hazmat.primitives import serialization as s
from cryptography.hazmat.primitives.asymmetric import rsa, dsa, ec, ed25519, x25519
def H(v): return "%X" % v
for line in open(sys.argv[1]).read().split("\n"):
    if not line: continue
    form, path, pw = line.split(" ")
    pw = None if pw == "-" else bytes.fromhex(pw)
    data = open(path, "rb").read()
    loaders = {"der-priv": lambda: s.load_der_private_key(data, pw), "der-pub": lambda: s.load_der_public_key(data),
               "pem-priv": lambda: s.load_pem_private_key(data, pw), "pem-pub": lambda: s.load_pem_public_key(data),
               "ssh-priv": lambda: s.load_ssh_private_key(data, pw), "ssh-pub": lambda: s.load_ssh_public_key(data)}
    if form.startswith("ossl"):
        print(ossl(path, pw, form == "ossl-pub"))
        continue
    k = loaders[form]()
    priv = form.endswith("priv")
    pub = k.public_key() if priv else k
    if isinstance(pub, rsa.RSAPublicKey):
        n = pub.public_numbers(); out = ["rsa", H(n.n), H(n.e)]
        if priv: out.append(H(k.private_numbers().d))
    elif isinstance(pub, dsa.DSAPublicKey):
        n = pub.public_numbers(); p = n.parameter_numbers
        out = ["dsa", H(p.p), H(p.q), H(p.g), H(n.y)]
        if priv: out.append(H(k.private_numbers().x))
    elif isinstance(pub, ec.EllipticCurvePublicKey):
        out = ["ec", pub.public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint).hex().upper()]
        if priv: out.append(H(k.private_numbers().private_value))
    else:
        name = "ed25519" if isinstance(pub, ed25519.Ed25519PublicKey) else "x25519"
        out = [name, pub.public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex().upper()]
        if priv:
            out.append(k.private_bytes(s.Encoding.Raw, s.PrivateFormat.Raw, s.NoEncryption()).hex().upper())
    print(" ".join(out))
)PY";

// Runs the oracle on Input and expects its lines to be Ours, one by one;
// Label names line I in a failure. Wrap the call in ASSERT_NO_FATAL_FAILURE
// to end the test when the oracle fails or prints another number of lines.
inline void ExpectOracleAgrees(const std::string& Input, const std::vector<std::string>& Ours,
                               const std::function<std::string(size_t I)>& Label) {
  auto R = testtools::RunPython(kKeyOracleScript, Input);
  ASSERT_TRUE(R.Ok());
  auto Want = testtools::SplitLines(R.Out);
  ASSERT_EQ(Want.size(), Ours.size());
  for (size_t i = 0; i < Ours.size(); ++i) EXPECT_EQ(Ours[i], Want[i]) << Label(i);
}

}  // namespace keytest
