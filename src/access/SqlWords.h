// The words of an SQL text, read the way the statement readers of the access
// layer need them: to tell which columns an INSERT names, what an UPDATE sets
// from what, and where an INSERT's RETURNING list stands.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>

namespace ax {

// Identifiers (bare, or quoted with "", [] or ``, given unquoted) and single
// punctuation characters; blanks and comments are passed over and a string
// literal is given as "'" (its text, unquoted, in LiteralText()). Start() and
// End() are the offsets of the last word in the text, its quotes included.
class TSqlWords {
 public:
  TSqlWords(const char* AText, size_t ALength) : Text(AText), P(AText), End_(AText + ALength) {}

  bool Next(std::string& Word) {
    Word.clear();
    Quoted_ = false;
    Literal_ = false;
    for (;;) {
      while (P < End_ && static_cast<unsigned char>(*P) <= 32) ++P;
      if (End_ - P >= 2 && P[0] == '-' && P[1] == '-') {
        while (P < End_ && *P != '\n') ++P;
      } else if (End_ - P >= 2 && P[0] == '/' && P[1] == '*') {
        P += 2;
        while (End_ - P >= 2 && !(P[0] == '*' && P[1] == '/')) ++P;
        P = End_ - P >= 2 ? P + 2 : End_;
      } else {
        break;
      }
    }
    Start_ = size_t(P - Text);
    if (P >= End_) return false;
    const char C = *P;
    if (C == '"' || C == '[' || C == '`' || C == '\'') {
      const char Close = C == '[' ? ']' : C;
      ++P;
      while (P < End_) {
        if (*P == Close) {
          // A doubled quote stands for itself.
          if (Close != ']' && P + 1 < End_ && P[1] == Close) {
            Word += Close;
            P += 2;
            continue;
          }
          ++P;
          break;
        }
        Word += *P++;
      }
      if (C == '\'') {
        LiteralText_ = std::move(Word);
        Word = "'";
        Literal_ = true;
      } else {
        Quoted_ = true;
      }
      return true;
    }
    const auto IsWord = [](char X) {
      return std::isalnum(static_cast<unsigned char>(X)) || X == '_' || X == '$' ||
             static_cast<unsigned char>(X) >= 0x80;
    };
    if (!IsWord(C)) {
      Word = C;
      ++P;
      return true;
    }
    while (P < End_ && IsWord(*P)) Word += *P++;
    return true;
  }

  size_t Start() const noexcept { return Start_; }
  size_t End() const noexcept { return size_t(P - Text); }
  // The last word was a quoted identifier (never a keyword).
  bool Quoted() const noexcept { return Quoted_; }
  // The last word was a string literal; LiteralText() holds its text.
  bool Literal() const noexcept { return Literal_; }
  const std::string& LiteralText() const noexcept { return LiteralText_; }

 private:
  const char* Text;
  const char* P;
  const char* End_;
  size_t Start_ = 0;
  std::string LiteralText_;
  bool Literal_ = false;
  bool Quoted_ = false;
};

}  // namespace ax
