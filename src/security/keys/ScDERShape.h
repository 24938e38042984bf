#pragma once

// DER structure checks on the octets of a signed X.509 object (a
// certificate or a CRL) as they stand. The template decoder passes over
// elements a structure does not name and takes integers of any length,
// where DER allows one encoding only; these checks hold the parts that the
// decoder leaves open to DER, and refuse a failure with the error code of
// the object being imported.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/ScConsts.h"
#include "rtl/Types.h"

namespace ax {

class TScDERShape {
 public:
  // One element: its tag and where its content lies in the checked octets.
  struct TElement {
    uint8_t Tag = 0;
    size_t Start = 0;             // the tag octet
    size_t Content = 0, End = 0;  // the content octets
    size_t Next = 0;              // the first octet after the element
    bool Der = false;             // a definite length in the fewest octets
  };

  // Der must outlive the checker. Failures raise EScError of Code.
  TScDERShape(const TBytes& Der, TScErrorCode Code) : Der_(Der), Code_(Code) {}

  // The outer structure of a signed object, SEQUENCE {signed part,
  // algorithm, BIT STRING}, filling the octets exactly. Nothing vouches for
  // the octets outside the signed part: the object's own header, its
  // signature algorithm and its signature value are held to DER (definite
  // lengths in the fewest octets, a signature without unused bits), so that
  // a signed object has one encoding. Every object identifier anywhere is
  // in its shortest form. Returns the elements of the signed part.
  std::vector<TElement> SignedObject();
  // Inner, the algorithm inside the signed part, is the same octet for
  // octet as the outer one that SignedObject read (RFC 5280 4.1.1.2,
  // 5.1.1.2): the outer copy is not signed, and one that differs would name
  // another algorithm than the signer chose.
  void SameAlgorithm(const TElement& Inner) const;

  // The element at Pos, which must end by Limit.
  TElement Read(size_t Pos, size_t Limit, int Depth) const;
  // The elements that fill Parent's content exactly.
  std::vector<TElement> Elements(const TElement& Parent, int Depth) const;
  // The one element an explicit tag wraps.
  TElement Single(const TElement& Wrapper, int Depth) const;
  // E and every element inside it in definite lengths of the fewest octets.
  void AllDer(const TElement& E, int Depth) const;
  // Every OBJECT IDENTIFIER in E's structure in the fewest octets.
  void MinimalOIDs(const TElement& E, int Depth) const;
  // An INTEGER in its shortest two's complement form (X.690 8.3.2).
  void MinimalInteger(const TElement& E) const;
  // A UTCTime or GeneralizedTime that names a day and time that exist
  // (no month 13, February 30, hour 25 or year 0), where the time reader
  // takes its form; another form is left to the reader to refuse. Any
  // other element passes.
  void ExistingTime(const TElement& E) const;
  // A list of extensions: each a SEQUENCE of its id, an optional critical
  // flag and its value, and no id twice (RFC 5280 4.2). Returns how many.
  size_t CheckExtensions(const TElement& List, int Depth) const;
  uint8_t Octet(size_t At) const { return Der_.at(At); }
  // The octets of E, header included.
  TBytes Whole(const TElement& E) const;

  [[noreturn]] void Malformed() const;
  // The code's message followed by ": " and Why.
  [[noreturn]] void Refuse(const std::string& Why) const;

 private:
  const TBytes& Der_;
  TScErrorCode Code_;
  TElement OuterAlgorithm_;  // set by SignedObject
};

}  // namespace ax
