/*
 * Walks the raw octets of a signed object with Read, which parses one tag and length and keeps
 * every element inside its parent's limit and under a depth cap; the other checks are built on it.
 * SignedObject must run first: it sets OuterAlgorithm_, which SameAlgorithm compares against, and
 * returns the signed part's elements for further checks. Every failure raises EScError of the
 * object's code, either through Malformed with the bare code or through Refuse with the code's
 * message and a reason.
 */
#include "security/keys/ScDERShape.h"

#include <algorithm>

#include "rtl/Exceptions.h"
#include "rtl/SysUtils.h"
#include "security/asn1/ScASN1.h"

namespace ax {

std::vector<TScDERShape::TElement> TScDERShape::SignedObject() {
  // Read at depth 0 up to the end of the buffer; the next line refuses any octets left after the
  // outer element.
  const TElement Object = Read(0, Der_.size(), 0);
  if (Object.Next != Der_.size()) Malformed();
  const std::vector<TElement> Parts = Elements(Object, 1);
  if (Parts.size() != 3) Malformed();  // signed part, algorithm, signature
  if (!Object.Der) Malformed();
  AllDer(Parts[1], 2);
  const TElement& Signature = Parts[2];
  // The first content octet of a BIT STRING counts its unused bits, so it must be 0; an empty BIT
  // STRING lacks even that octet and is refused as well.
  if (Signature.Tag != 0x03 || !Signature.Der || Signature.End == Signature.Content || Der_[Signature.Content] != 0)
    Malformed();
  // Run over the whole object, so object identifiers inside the signed part are held to this check
  // too.
  MinimalOIDs(Object, 1);
  if (Parts[0].Tag != 0x30) Malformed();
  OuterAlgorithm_ = Parts[1];
  return Elements(Parts[0], 2);
}

void TScDERShape::SameAlgorithm(const TElement& Inner) const {
  if (Whole(Inner) != Whole(OuterAlgorithm_)) Refuse("the signature algorithm differs from the signed one");
}

void TScDERShape::Malformed() const { throw EScError(Code_); }

void TScDERShape::Refuse(const std::string& Why) const {
  throw EScError(std::string(ScErrorMessage(Code_)) + ": " + Why, Code_);
}

TBytes TScDERShape::Whole(const TElement& E) const {
  return TBytes(Der_.begin() + ptrdiff_t(E.Start), Der_.begin() + ptrdiff_t(E.Next));
}

TScDERShape::TElement TScDERShape::Read(size_t Pos, size_t Limit, int Depth) const {
  // The depth cap bounds recursion through nested and indefinite elements; fewer than two octets
  // cannot hold both a tag and a length.
  if (Depth > TScASN1Compiler::MaxDepth || Pos > Limit || Limit - Pos < 2) Malformed();
  TElement E;
  E.Start = Pos;
  E.Tag = Der_[Pos];
  // Tag keeps a single octet, so the high-tag-number form, whose tag number continues in later
  // octets, is refused.
  if ((E.Tag & 0x1F) == 0x1F) Malformed();
  int64_t At = int64_t(Pos) + 1;
  const int64_t Length = TScASN1Header::ReadLength(Der_.data(), At, int64_t(Limit));
  E.Content = size_t(At);
  if (Length >= 0) {
    // Compared against Limit minus Content so that a huge length cannot wrap a sum past Limit.
    if (uint64_t(Length) > Limit - E.Content) Malformed();
    E.End = E.Next = E.Content + size_t(Length);
    // Der is true only when the header is exactly as long as GetHeaderSize gives for this length;
    // a length written in extra octets leaves it false.
    E.Der = E.Content - Pos == size_t(TScASN1Header::GetHeaderSize(Length));
    return E;
  }
  // Indefinite length: constructed content up to its end-of-contents.
  if (!(E.Tag & 0x20)) Malformed();
  size_t P = E.Content;
  while (Limit - P < 2 || Der_[P] != 0 || Der_[P + 1] != 0) P = Read(P, Limit, Depth + 1).Next;
  E.End = P;
  E.Next = P + 2;
  return E;
}

std::vector<TScDERShape::TElement> TScDERShape::Elements(const TElement& Parent, int Depth) const {
  std::vector<TElement> Out;
  // Each Read is bounded by Parent.End, so a child that overruns its parent is malformed; empty
  // content gives an empty list.
  for (size_t P = Parent.Content; P < Parent.End; P = Out.back().Next) Out.push_back(Read(P, Parent.End, Depth));
  return Out;
}

TScDERShape::TElement TScDERShape::Single(const TElement& Wrapper, int Depth) const {
  const std::vector<TElement> Inner = Elements(Wrapper, Depth);
  if (Inner.size() != 1) Malformed();
  return Inner[0];
}

void TScDERShape::AllDer(const TElement& E, int Depth) const {
  if (!E.Der) Malformed();
  if (E.Tag & 0x20)
    for (size_t P = E.Content; P < E.End;) {
      const TElement Inner = Read(P, E.End, Depth + 1);
      AllDer(Inner, Depth + 1);
      P = Inner.Next;
    }
}

// X.690 8.19.2: no sub-identifier starts with an 80 octet and the last one
// is closed. A padded id reads as the same dotted value but differs in its
// octets, so it would pass a comparison of encodings (two extensions of one
// id) and be refused only when read.
void TScDERShape::MinimalOIDs(const TElement& E, int Depth) const {
  if (E.Tag == 0x06) {
    // Example: content 2A 80 01 is refused, because the sub-identifier starting at 80 is padded.
    // Content 2A 86 48 passes, because 86 starts a sub-identifier and 48 closes it.
    bool Minimal = E.End > E.Content && !(Der_[E.End - 1] & 0x80);
    bool Start = true;  // P begins a sub-identifier
    for (size_t P = E.Content; P < E.End; ++P) {
      if (Start && Der_[P] == 0x80) Minimal = false;
      Start = !(Der_[P] & 0x80);
    }
    if (!Minimal) Refuse("an object identifier is not in its shortest form");
    return;
  }
  if (E.Tag & 0x20)
    for (size_t P = E.Content; P < E.End;) {
      const TElement Inner = Read(P, E.End, Depth + 1);
      MinimalOIDs(Inner, Depth + 1);
      P = Inner.Next;
    }
}

void TScDERShape::MinimalInteger(const TElement& E) const {
  if (E.Tag != 0x02 || E.End == E.Content) Malformed();
  if (E.End - E.Content > 1) {
    const uint8_t First = Der_[E.Content], Second = Der_[E.Content + 1];
    // Example: 00 7F is refused, since 7F alone has the same value; 00 80 is kept, since 80 alone
    // would be negative. FF 80 is refused for the same reason as 00 7F.
    if ((First == 0x00 && Second < 0x80) || (First == 0xFF && Second >= 0x80)) Malformed();
  }
}

void TScDERShape::ExistingTime(const TElement& E) const {
  if (E.Tag != 0x17 && E.Tag != 0x18) return;
  try {
    TScASN1Reader::DateTimeOf(TBytes(Der_.begin() + ptrdiff_t(E.Content), Der_.begin() + ptrdiff_t(E.End)),
                              E.Tag == 0x17 ? dtUTCTime : dtGeneralizedTime);
  } catch (const EScError&) {
    // A form the reader does not take: it says so when the time is read.
  } catch (const Exception&) {
    Refuse("a date that does not exist");
  }
}

size_t TScDERShape::CheckExtensions(const TElement& List, int Depth) const {
  if (List.Tag != 0x30) Malformed();
  std::vector<TElement> Ids;  // of the extensions, in list order
  for (size_t P = List.Content; P < List.End;) {
    const TElement Extension = Read(P, List.End, Depth);
    P = Extension.Next;
    TElement Fields[3];
    size_t Count = 0;
    for (size_t F = Extension.Content; F < Extension.End; ++Count) {
      // A fourth field is refused before it could be written past the end of Fields.
      if (Count == 3) Malformed();
      Fields[Count] = Read(F, Extension.End, Depth + 1);
      F = Fields[Count].Next;
    }
    // The count test comes first, so Fields[Count - 1] is only read when Count is 2 or 3.
    const bool Shaped = Extension.Tag == 0x30 && (Count == 2 || Count == 3) && Fields[0].Tag == 0x06 &&
                        (Count == 2 || Fields[1].Tag == 0x01) && Fields[Count - 1].Tag == 0x04;
    if (!Shaped) Malformed();
    Ids.push_back(Fields[0]);
  }
  // Sorted by their content octets, equal ids lie side by side: a list of
  // many extensions is checked in n log n, not by comparing every pair.
  const uint8_t* const Base = Der_.data();
  const auto Before = [Base](const TElement& A, const TElement& B) {
    return std::lexicographical_compare(Base + A.Content, Base + A.End, Base + B.Content, Base + B.End);
  };
  const auto Same = [Base](const TElement& A, const TElement& B) {
    return std::equal(Base + A.Content, Base + A.End, Base + B.Content, Base + B.End);
  };
  const size_t Total = Ids.size();
  std::sort(Ids.begin(), Ids.end(), Before);
  const auto Twice = std::adjacent_find(Ids.begin(), Ids.end(), Same);
  if (Twice != Ids.end())
    Refuse(Format("extension %s appears more than once",
                  {TScASN1Reader::OIDOf(TBytes(Der_.begin() + ptrdiff_t(Twice->Content),
                                               Der_.begin() + ptrdiff_t(Twice->End)))}));
  return Total;
}

}  // namespace ax
