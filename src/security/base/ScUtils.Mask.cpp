// Wildcard masks: compilation into elements and backtracking matching.
#include "rtl/Exceptions.h"
#include "rtl/SysUtils.h"
#include "security/base/ScUtils.h"

namespace ax {

namespace {

char UpCase(char C) noexcept { return (C >= 'a' && C <= 'z') ? char(C - 32) : C; }

[[noreturn]] void InvalidMask(const std::string& Mask, size_t Position) {
  throw Exception(Format("'%s' is an invalid mask at (%d)", {Mask, int32_t(Position)}));
}

}  // namespace

TScMask::TScMask(const std::string& Mask) {
  bool SkipTo = false;
  int Groups = 0;
  // Position is the 1-based place of the character being examined.
  auto AddElement = [&](TMaskState E, size_t Position) {
    E.SkipTo = SkipTo;
    if (SkipTo && ++Groups > MaxGroups) InvalidMask(Mask, Position);
    SkipTo = false;
    Mask_.push_back(E);
  };
  const size_t Len = Mask.size();
  size_t I = 0;
  while (I < Len) {
    const char C = Mask[I];
    if (C == '*') {
      SkipTo = true;
      ++I;
    } else if (C == '?') {
      // "*?" compiles like "*": the any-character element is dropped.
      if (!SkipTo) {
        TMaskState E;
        E.State = TMaskState::msAnyChar;
        AddElement(E, I + 1);
      }
      ++I;
    } else if (C == '[') {
      TMaskState E;
      E.State = TMaskState::msSet;
      ++I;
      if (I < Len && Mask[I] == '!') {
        E.Negate = true;
        ++I;
      }
      bool HavePrevious = false;
      bool Given = false;
      unsigned char Previous = 0;
      for (;;) {
        if (I >= Len) InvalidMask(Mask, Len + 1);
        const char S = Mask[I];
        if (S == ']') {
          if (!Given) InvalidMask(Mask, I + 1);
          ++I;
          break;
        }
        if (S == '-') {
          if (!HavePrevious) InvalidMask(Mask, I + 1);
          ++I;
          if (I >= Len) InvalidMask(Mask, Len + 1);
          const unsigned char Last = static_cast<unsigned char>(UpCase(Mask[I]));
          for (unsigned V = Previous; V <= Last; ++V) E.CharSet.set(V);
        } else {
          Previous = static_cast<unsigned char>(UpCase(S));
          HavePrevious = true;
          E.CharSet.set(Previous);
        }
        Given = true;
        ++I;
      }
      AddElement(E, I);
    } else {
      TMaskState E;
      E.Literal = UpCase(C);
      AddElement(E, I + 1);
      ++I;
    }
  }
  // The final element matches the end of the name.
  AddElement(TMaskState{}, Len + 1);
}

bool TScMask::Matches(const std::string& Name) const {
  // The name ends at its first NUL.
  const size_t NulAt = Name.find('\0');
  const int32_t Len = int32_t(NulAt == std::string::npos ? Name.size() : NulAt);
  auto At = [&](int32_t P) -> unsigned char {
    return P < Len ? static_cast<unsigned char>(UpCase(Name[P])) : 0;
  };
  auto InSet = [&](const TMaskState& E, int32_t P) {
    return P < Len && (E.CharSet.test(At(P)) != E.Negate);
  };
  std::vector<TStackRec> Stack;
  Stack.reserve(1);
  int32_t Pos = 0;
  int32_t Elem = 0;
  const int32_t Count = int32_t(Mask_.size());
  for (;;) {
    bool Failed = false;
    for (int32_t I = Elem; I < Count; ++I) {
      const TMaskState& E = Mask_[I];
      if (E.SkipTo) {
        if (E.State == TMaskState::msLiteral) {
          while (Pos < Len && At(Pos) != static_cast<unsigned char>(E.Literal)) ++Pos;
        } else if (E.State == TMaskState::msSet) {
          while (Pos < Len && !InSet(E, Pos)) ++Pos;
        }
        // Only the latest "*" ever needs to be retried: an earlier one could
        // only move the later elements further right, which the latest "*"
        // covers already. Keeping one entry makes matching linear in the
        // product of the lengths instead of exponential in the groups.
        if (Pos < Len) {
          Stack.clear();
          Stack.push_back({Pos + 1, I});
        }
      }
      bool Ok;
      switch (E.State) {
        case TMaskState::msLiteral: Ok = At(Pos) == static_cast<unsigned char>(E.Literal) &&
                                         (Pos < Len || E.Literal == 0); break;
        case TMaskState::msSet: Ok = InSet(E, Pos); break;
        default: Ok = Pos < Len; break;
      }
      if (!Ok) {
        Failed = true;
        break;
      }
      ++Pos;
    }
    if (!Failed) return true;
    if (Stack.empty()) return false;
    Pos = Stack.back().Position;
    Elem = Stack.back().Element;
    Stack.pop_back();
  }
}

bool MatchesMask(const std::string& Name, const std::string& Mask) {
  return TScMask(Mask).Matches(Name);
}

}  // namespace ax
