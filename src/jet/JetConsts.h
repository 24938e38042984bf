// Names and enumerations shared by the whole Access file engine: the engine's
// enumerations, the names of the catalog's tables and columns, row ids and
// the two engine exceptions.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/CRTypes.h"
#include "expression/JetError.h"
#include "rtl/SysUtils.h"

namespace ax {

// ---------------------------------------------------------------------------
// Enumerations

enum TJetEngineType : uint8_t {
  jtJet3, jtJet4, jtJetMSISAM, jtJet12, jtJet14, jtJet16, jtJet17
};

enum TJetCodecType : uint8_t { jcNONE, jcJET, jcMSISAM, jcOFFICE };

enum TJetByteOrder : uint8_t { joBIG_ENDIAN, joLITTLE_ENDIAN, joNATIVE_ORDER };

enum TJetColumnMatcher : uint8_t { jmDEFAULT, jmSIMPLE, jmCASE_INSENSITIVE };

enum TJetBufferHolderType : uint8_t { jbHARD, jbSOFT, jbNONE };

enum TJetRowStateStatus : uint8_t { jsINIT, jsAT_HEADER, jsAT_FINAL };

enum TJetRowStatus : uint8_t {
  jrINIT, jrINVALID_PAGE, jrINVALID_ROW, jrVALID, jrDELETED, jrNORMAL, jrOVERFLOW
};

enum TJetRowIdType : uint8_t { jiALWAYS_FIRST, jiNORMAL, jiALWAYS_LAST };

enum TJetEntryType : uint8_t {
  jeALWAYS_FIRST, jeFIRST_VALID, jeNORMAL, jeLAST_VALID, jeALWAYS_LAST
};

enum TJetUpdateType : uint8_t { juADD, juREMOVE, juREPLACE };

enum TJetIndexFeature : uint8_t { jfEXACT_MATCH, jfEXACT_UNIQUE_ONLY, jfANY_MATCH };

enum TJetIndexDirection : uint8_t { jdFORWARD, jdBACKWARD };

enum TJetCharHandlerType : uint8_t {
  jhSIMPLE, jhINTERNATIONAL, jhINTERNATIONAL_EXT, jhSIGNIFICANT, jhUNPRINTABLE,
  jhUNPRINTABLE_EXT, jhIGNORED
};

enum TJetSortOrderType : uint8_t { joGeneralLegacy, joGeneral, joGeneral97 };

enum TJetTableType : uint8_t {
  jtUnknown, jtTable, jtSystemTable, jtView, jtLinkedTable
};

// The byte order of every structure of an Access file; index keys are built
// big-endian instead.
constexpr TJetByteOrder DefaultByteOrder = joLITTLE_ENDIAN;

// ---------------------------------------------------------------------------
// Catalog names

// Columns of "MSysObjects".
inline constexpr const char* CatColId = "Id";
inline constexpr const char* CatColName = "Name";
inline constexpr const char* CatColParentId = "ParentId";
inline constexpr const char* CatColType = "Type";
inline constexpr const char* CatColFlags = "Flags";
inline constexpr const char* CatColLvProp = "LvProp";
inline constexpr const char* CatColDatabase = "Database";
inline constexpr const char* CatColForeignName = "ForeignName";
inline constexpr const char* CatColConnect = "Connect";

// Columns of "MSysQueries".
inline constexpr const char* QryColObjectId = "ObjectId";
inline constexpr const char* QryColAttribute = "Attribute";
inline constexpr const char* QryColFlag = "Flag";
inline constexpr const char* QryColExpression = "Expression";
inline constexpr const char* QryColName1 = "Name1";
inline constexpr const char* QryColName2 = "Name2";

// Catalog objects.
inline constexpr const char* ObjMSysObjects = "MSysObjects";
inline constexpr const char* ObjTables = "Tables";
inline constexpr const char* ObjMSysQueries = "MSysQueries";
inline constexpr const char* ObjMSysComplexColumns = "MSysComplexColumns";

// Object id of the catalog's root, the parent of the "Tables" container.
constexpr int32_t CatalogRootId = 251658240;  // 0x0F000000

// "Type" values of "MSysObjects" the engine acts on.
constexpr int32_t ObjectTypeTableDefinition = 4;
constexpr int32_t ObjectTypeQuery = 5;
constexpr int32_t ObjectTypeLinkedTable = 6;

// The three byte strings of index keys and index pages.
constexpr std::array<uint8_t, 0> JetEmptyBytes{};
constexpr std::array<uint8_t, 7> JetIndexBytes7{0, 0, 0, 0, 0, 0, 2};
constexpr std::array<uint8_t, 5> JetIndexBytes5{255, 2, 128, 255, 128};

// ---------------------------------------------------------------------------
// Row ids

// The address of a row: data page and slot in its row-offset table. Page -1
// (jiALWAYS_FIRST) is before the first row of a table, page -2
// (jiALWAYS_LAST) after its last row; row -1 is before row 0 of a page.
struct TJetRowId {
  int32_t Page = -1;
  int32_t Row = -1;
  TJetRowIdType IdType = jiALWAYS_FIRST;
};

inline TJetRowId MakeRowId(int32_t Page, int32_t Row) noexcept {
  TJetRowId R;
  R.Page = Page;
  R.Row = Row;
  R.IdType = Page == -1 ? jiALWAYS_FIRST : Page == -2 ? jiALWAYS_LAST : jiNORMAL;
  return R;
}

inline bool IsValidRowId(const TJetRowId& Id) noexcept {
  return Id.Page >= 0 && Id.Row >= 0;
}

inline bool SameRowId(const TJetRowId& A, const TJetRowId& B) noexcept {
  return A.Page == B.Page && A.Row == B.Row;
}

// Orders by type first (before-first < normal < after-last), then page, then row.
inline int CompareRowIds(const TJetRowId& A, const TJetRowId& B) noexcept {
  if (A.IdType != B.IdType) return A.IdType < B.IdType ? -1 : 1;
  if (A.Page != B.Page) return A.Page < B.Page ? -1 : 1;
  if (A.Row != B.Row) return A.Row < B.Row ? -1 : 1;
  return 0;
}

// The engine's errors, EJetError and EJetConstraintError, are declared with
// the expression language (expression/JetError.h).

}  // namespace ax
