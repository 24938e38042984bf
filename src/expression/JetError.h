// The two exceptions of the Access file engine. They live with the expression
// language, the lowest layer that raises them, so that the file engine above
// and the expression evaluator below share one class for each.
#pragma once

#include <initializer_list>
#include <string>

#include "core/CRTypes.h"
#include "rtl/SysUtils.h"

namespace ax {

// Every failure of the file engine and of Access expressions; its error code
// is always 0.
class EJetError : public ECRError {
  AX_CLASS(EJetError, ECRError)
 public:
  explicit EJetError(std::string Msg) : ECRError(0, std::move(Msg)) {}
  EJetError(const std::string& Fmt, std::initializer_list<TVarRec> Args)
      : ECRError(0, Format(Fmt, Args)) {}
};

// A rule violation on write (required value, uniqueness, relationships).
class EJetConstraintError : public EJetError {
  AX_CLASS(EJetConstraintError, EJetError)
 public:
  using EJetError::EJetError;
};

// A key that a unique index lists already: the one refusal a conflict
// resolution of the statement could be about.
class EJetUniquenessError : public EJetConstraintError {
  AX_CLASS(EJetUniquenessError, EJetConstraintError)
 public:
  using EJetConstraintError::EJetConstraintError;
};

// A row that a relationship refuses (a missing parent, a parent others
// still refer to): no conflict resolution of a statement skips it.
class EJetRelationshipError : public EJetConstraintError {
  AX_CLASS(EJetRelationshipError, EJetConstraintError)
 public:
  using EJetConstraintError::EJetConstraintError;
};

// A unique index that cannot tell whether a text is listed already (the
// file's code pages disagree on the text's key): no conflict resolution of
// a statement skips it, as no conflict was found.
class EJetUnsettledKeyError : public EJetConstraintError {
  AX_CLASS(EJetUnsettledKeyError, EJetConstraintError)
 public:
  using EJetConstraintError::EJetConstraintError;
};

// A value the column's type has no stored form for (a date outside the
// calendar, a GUID of other than 16 bytes, bytes that are no text): refused
// rather than stored changed.
class EJetValueError : public EJetError {
  AX_CLASS(EJetValueError, EJetError)
 public:
  using EJetError::EJetError;
};

}  // namespace ax
