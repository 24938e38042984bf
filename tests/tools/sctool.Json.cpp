#include "sctool.Json.h"

#include <cctype>
#include <cstdlib>

namespace sctool {

const TJsonValue& TJsonValue::operator[](const std::string& Name) const {
  static const TJsonValue Null;
  auto It = Members.find(Name);
  return It == Members.end() ? Null : It->second;
}

namespace {

class TParser {
 public:
  explicit TParser(const std::string& Text) : S_(Text) {}

  TJsonValue Document() {
    TJsonValue V = Value(0);
    Skip();
    if (P_ != S_.size()) Fail("text after the document");
    return V;
  }

 private:
  [[noreturn]] void Fail(const char* What) {
    throw std::runtime_error(std::string("JSON: ") + What + " at offset " + std::to_string(P_));
  }
  void Skip() {
    while (P_ < S_.size() && (S_[P_] == ' ' || S_[P_] == '\t' || S_[P_] == '\n' || S_[P_] == '\r'))
      ++P_;
  }
  bool Eat(char C) {
    Skip();
    if (P_ < S_.size() && S_[P_] == C) {
      ++P_;
      return true;
    }
    return false;
  }
  void Expect(char C) {
    if (!Eat(C)) Fail("unexpected character");
  }
  static void PutUtf8(std::string& Out, unsigned long C) {
    if (C < 0x80) {
      Out += char(C);
    } else if (C < 0x800) {
      Out += char(0xC0 | (C >> 6));
      Out += char(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
      Out += char(0xE0 | (C >> 12));
      Out += char(0x80 | ((C >> 6) & 0x3F));
      Out += char(0x80 | (C & 0x3F));
    } else {
      Out += char(0xF0 | (C >> 18));
      Out += char(0x80 | ((C >> 12) & 0x3F));
      Out += char(0x80 | ((C >> 6) & 0x3F));
      Out += char(0x80 | (C & 0x3F));
    }
  }
  unsigned long Hex4() {
    if (P_ + 4 > S_.size()) Fail("short \\u escape");
    const unsigned long V = std::strtoul(S_.substr(P_, 4).c_str(), nullptr, 16);
    P_ += 4;
    return V;
  }
  std::string String() {
    Expect('"');
    std::string Out;
    for (;;) {
      if (P_ >= S_.size()) Fail("unterminated string");
      const char C = S_[P_++];
      if (C == '"') break;
      if (C != '\\') {
        Out += C;
        continue;
      }
      if (P_ >= S_.size()) Fail("unterminated escape");
      const char E = S_[P_++];
      switch (E) {
        case 'n': Out += '\n'; break;
        case 't': Out += '\t'; break;
        case 'r': Out += '\r'; break;
        case 'b': Out += '\b'; break;
        case 'f': Out += '\f'; break;
        case 'u': {
          unsigned long U = Hex4();
          if (U >= 0xD800 && U < 0xDC00 && P_ + 6 <= S_.size() && S_[P_] == '\\' && S_[P_ + 1] == 'u') {
            P_ += 2;
            const unsigned long L = Hex4();
            U = 0x10000 + ((U - 0xD800) << 10) + (L - 0xDC00);
          }
          PutUtf8(Out, U);
          break;
        }
        default: Out += E; break;
      }
    }
    return Out;
  }
  TJsonValue Value(int Depth) {
    if (Depth > 64) Fail("nesting too deep");
    Skip();
    if (P_ >= S_.size()) Fail("unexpected end");
    TJsonValue V;
    const char C = S_[P_];
    if (C == '{') {
      ++P_;
      V.Kind = TJsonValue::jkObject;
      if (Eat('}')) return V;
      do {
        Skip();
        std::string Name = String();
        Expect(':');
        V.Members[Name] = Value(Depth + 1);
      } while (Eat(','));
      Expect('}');
    } else if (C == '[') {
      ++P_;
      V.Kind = TJsonValue::jkArray;
      if (Eat(']')) return V;
      do V.Items.push_back(Value(Depth + 1));
      while (Eat(','));
      Expect(']');
    } else if (C == '"') {
      V.Kind = TJsonValue::jkString;
      V.Text = String();
    } else if (S_.compare(P_, 4, "true") == 0) {
      P_ += 4;
      V.Kind = TJsonValue::jkBool;
      V.Bool = true;
    } else if (S_.compare(P_, 5, "false") == 0) {
      P_ += 5;
      V.Kind = TJsonValue::jkBool;
    } else if (S_.compare(P_, 4, "null") == 0) {
      P_ += 4;
    } else {
      const size_t Start = P_;
      while (P_ < S_.size() && (std::isdigit(static_cast<unsigned char>(S_[P_])) || S_[P_] == '-' ||
                                S_[P_] == '+' || S_[P_] == '.' || S_[P_] == 'e' || S_[P_] == 'E'))
        ++P_;
      if (P_ == Start) Fail("unexpected character");
      V.Kind = TJsonValue::jkNumber;
      V.Text = S_.substr(Start, P_ - Start);
      V.Number = std::strtod(V.Text.c_str(), nullptr);
    }
    return V;
  }

  const std::string& S_;
  size_t P_ = 0;
};

}  // namespace

TJsonValue ParseJson(const std::string& Text) { return TParser(Text).Document(); }

}  // namespace sctool
