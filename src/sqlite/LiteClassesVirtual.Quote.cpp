// Quoting of object names in generated SQL.
#include "sqlite/LiteClassesVirtual.Quote.h"

#include "provider/CRAccess.h"
#include "rtl/SysUtils.h"
#include "sqlite/LiteParserVirtual.h"

namespace ax {

void QuoteObjectName(const TSQLInfo& Info, std::string& Result, const std::string& Name) {
  Result = Name;
  // A name already in quotes loses them first, so quotes come back only where the rules below ask
  // for them.
  if (Info.IsQuoted(Result)) Info.UnQuote(Result, Name);
  if (Info.QuotesNeeded(Result)) Info.Quote(Result, Name);
  if (!Info.IsQuoted(Result)) {
    TLexemList* Keywords = LiteKeywordLexems();
    const bool Reserved = (Keywords && Keywords->IndexOf(AnsiUpperCase(Result)) >= 0) ||
                          IsEngineKeyword(Result);
    // A keyword, from the parser's list (compared in upper case) or the engine's, or a dotted name
    // such as a.b, is quoted too.
    if (Reserved || Result.find('.') != std::string::npos) {
      // A copy, so Quote does not read from the string it writes.
      const std::string Plain = Result;
      Info.Quote(Result, Plain);
    }
  }
}

void QuoteObjectName(TCRConnection& Connection, std::string& Result, const std::string& Name) {
  TSQLInfo* Info = Connection.GetSQLInfo();
  // Without a dialect object the name is returned unchanged.
  if (!Info) {
    Result = Name;
    return;
  }
  QuoteObjectName(*Info, Result, Name);
}

void QuoteWholeName(TCRConnection& Connection, std::string& Result, const std::string& Name) {
  if (Name.find_first_of("\"[]`'") == std::string::npos)
    QuoteObjectName(Connection, Result, Name);
  else
    Result = AnsiQuotedStr(Name, '"');
}

}  // namespace ax
