// A parser of the dialect that ends a SELECT with LIMIT (clause 128), as the
// SQLite binding's parser does, created through its class reference.
#pragma once

#include "core/CRParser.h"

namespace coretest {

class TLimitDialectParser : public ax::TSQLParser {
  AX_CLASS(TLimitDialectParser, ax::TSQLParser)
 public:
  using ax::TSQLParser::TSQLParser;

 protected:
  void InitParser() override {
    ax::TSQLParser::InitParser();
    static ax::TClauseList* Clauses = [] {
      auto* L = new ax::TClauseList;
      for (int32_t I = 0; I < ax::SQLClauseList()->Count(); ++I) L->Add(ax::SQLClauseList()->GetItem(I));
      L->Add(128);
      return L;
    }();
    ClauseList = Clauses;
  }
};

}  // namespace coretest
