// Fetching: the description of a result, the plan that reads each column,
// rows as tuples, lists, dicts or objects, and scrolling.
#include "python/PythonCursor.h"  // Python.h first

#include <algorithm>

#include "python/PythonConnection.h"
#include "python/PythonErrors.h"
#include "python/PythonModule.h"
#include "python/PythonValues.h"
#include "rtl/SysUtils.h"
#include "sqlite/LiteClassesVirtual.Connection.h"

namespace ax {

int32_t TPythonCursor::DisplayLength(const TFieldDesc& F) const {
  // 8-bit text of the engine is UTF-8: a field of a declared length reserves
  // up to four bytes for each declared character, but shows the characters.
  const bool Utf8 = F.DataType == tcAnsiStr || F.DataType == tcAnsiStrRef || F.DataType == 5;
  auto* Declared = dynamic_cast<const TCRFieldDesc*>(&F);
  auto* C = dynamic_cast<TSQLiteConnection*>(FConnection ? FConnection->CoreConnection() : nullptr);
  if (Utf8 && Declared && Declared->DBLength > 0 && C && !C->UseUnicode && F.Length > 0)
    return (F.Length + 3) / 4;
  return F.Length;
}

void TPythonCursor::FillDescriptionItem(TFieldDesc& F, PyObject* Item) {
  TPyDescriptionRecord* D = DescriptionRecord(Item);
  StrDispose(D->Name);
  D->Name = StrNewCopy(F.Name.c_str());
  auto* CF = dynamic_cast<TCRFieldDesc*>(&F);
  D->TypeCode = CF ? CF->DBType : 0;
  auto Set = [](PyObject*& Slot, PyObject* Value) {
    Py_XDECREF(Slot);
    Slot = Value;
  };
  const uint16_t T = F.DataType;
  if ((T >= 1 && T <= 6) || T == 27 || T == 29 || T == 39)
    Set(D->DisplaySize, PyLong_FromLong(DisplayLength(F)));
  if (T == 19 || T == 20) {
    Set(D->Precision, PyLong_FromLong(F.Length));
    Set(D->Scale, PyLong_FromLong(F.Scale));
  }
  Set(D->InternalSize, PyLong_FromLong(F.Size));
  Set(D->NullOk, PyBool_FromLong(!F.Required));
}

void TPythonCursor::FillDescription() {
  TFieldDescs* Fields = FRecordSet->FieldDescs;
  const int32_t N = Fields ? Fields->Count() : 0;
  auto Seq = TPythonSequence::CreateNew(ptTuple, std::max(N, 1), 0);
  TPythonModuleType* R = TypeRegistry();
  FColumnCount = 0;
  for (int32_t I = 0; I < N; ++I) {
    TFieldDesc* F = Fields->GetItems(I);
    if (F->Hidden) continue;
    PyObject* Item = PyObject_CallObject(R->DescriptionType()->TypeAsObject(), nullptr);
    if (!Item) {
      PyErr_Clear();
      throw Exception("cannot create a description item");
    }
    FillDescriptionItem(*F, Item);
    Seq->SetCell(0, FColumnCount, Item);
    ++FColumnCount;
  }
  FDescription = std::move(Seq);
}

void TPythonCursor::BuildPlan() {
  FPlan.clear();
  FFetchCache = TFetchCache{};
  FFetchCache.Store = FRecordSet.get();
  TFieldDescs* Fields = FRecordSet->FieldDescs;
  TPythonModule* M = ModuleInstance();
  for (int32_t I = 0; Fields && I < Fields->Count(); ++I) {
    TFieldDesc* F = Fields->GetItems(I);
    if (F->Hidden) continue;
    TColumnPlan P;
    P.Field = F;
    P.DataType = F->DataType;
    auto* CF = dynamic_cast<TCRFieldDesc*>(F);
    if (CF && CF->MapRule) {
      P.Mapped = true;
      P.MapLength = CF->GetMapLength();
      P.DataType = CF->GetMapDataType();
    }
    P.Kind = M ? M->DataTypeToPythonType(P.DataType, F->SubDataType) : ptUnknown;
    // A cast to bytes of a column read as a large object keeps the large
    // object (an inline buffer would cut it) but still hands out bytes.
    if (CF && !CF->MapRule && P.Kind == ptBinary) {
      const TCRMapRule* Rule =
          FRecordSet->FindMapRule(CF->Name, CF->DBType, CF->DBLength, CF->DBScale);
      if (Rule && M && M->DataTypeToPythonType(Rule->FieldType, 0) == ptBytes) P.Kind = ptBytes;
    }
    // A stored field of its own type whose null flag alone tells a null
    // (a blob's content may make it non-null, a child lives in its parent)
    // is read straight from the record buffer.
    if (!P.Mapped && !F->HasParent && !F->IsBlob) {
      P.Reader = StoredValueReader(P.Kind, P.DataType);
      if (P.Reader) {
        P.NullOffset = FRecordSet->NullFlagOffset(*F);
        P.DataOffset = F->DataOffset;
        P.LenOffset = F->HasValueLen ? F->Offset : -1;
      }
    }
    FPlan.push_back(P);
  }
  FPlanFieldsVersion = FRecordSet->FieldsVersion();
  FPlanFields = FRecordSet->FieldDescs;
  FPlanReady = true;
}

PyObject* TPythonCursor::FieldValue(const TColumnPlan& C, void* RecBuf) {
  TFieldDesc& F = *C.Field;
  if (FRecordSet->IsFieldNull(F, RecBuf)) Py_RETURN_NONE;
  const void* Data = nullptr;
  int64_t Len = 0;
  if (C.Mapped || C.DataType == 21 || C.DataType == 22 || C.DataType == 23) {
    // Mapped values and dates arrive through the record set's reading in
    // their external form, in the cursor's buffer.
    if (C.Mapped) {
      // Room for the mapped value in its own layout (text at up to four
      // bytes a character), whatever the mapping's length.
      const int32_t L = std::max<int32_t>(C.MapLength, 0);
      EnsureBuffer(size_t(std::max(TData::GetFieldDataSize(C.DataType, L), F.Size)) +
                   size_t(L) * 4 + 64);
    }
    uint16_t L = 0;
    bool Blank = false;
    FRecordSet->ReadField(F, RecBuf, FBuffer.data(), L, C.Mapped, Blank);
    Data = FBuffer.data();
    Len = L;
  } else {
    uint16_t* LenWord = nullptr;
    Data = FRecordSet->GetFieldValueAddr(RecBuf, F, LenWord);
    // The length word of a packed record need not be aligned.
    uint16_t L = 0;
    if (LenWord) std::memcpy(&L, LenWord, sizeof(L));
    Len = L;
  }
  return BufferToPythonValue(*FRecordSet, Data, C.Kind, C.DataType, F.SubDataType, Len, F.Scale);
}

inline PyObject* TPythonCursor::ColumnValue(const TColumnPlan& C, const uint8_t* RecBuf) {
  if (!C.Reader) return FieldValue(C, const_cast<uint8_t*>(RecBuf));
  if (RecBuf[C.NullOffset] == 1) Py_RETURN_NONE;
  uint16_t Len = 0;
  // The length word of a packed record need not be aligned.
  if (C.LenOffset >= 0) std::memcpy(&Len, RecBuf + C.LenOffset, sizeof(Len));
  return C.Reader(RecBuf + C.DataOffset, Len, FFetchCache);
}

namespace {

// A value that failed to convert becomes DataError naming the column: text
// that is not valid UTF-8 (a CAST of bytes to TEXT), a value that Python's
// type refuses (a number cast to a date past year 9999); other errors stay.
void ColumnFailed(TPythonErrorHandler* Handler, const TFieldDesc* Field) {
  const std::string Name = Field ? Field->Name : std::string();
  if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    const std::string Why = TakePythonErrorText();
    RaiseError(Handler, "DataError",
               Format("the text of column `%s` is not valid UTF-8: %s", {NulEscaped(Name, '`'), Why}));
  } else if (PyErr_ExceptionMatches(PyExc_ValueError) ||
             PyErr_ExceptionMatches(PyExc_OverflowError)) {
    const std::string Why = TakePythonErrorText();
    RaiseError(Handler, "DataError", Format("Column \"%s\": %s", {NulEscaped(Name, '"'), Why}));
  }
}

}  // namespace

int TPythonCursor::ReadRow(PyObject*& Row, TPythonCursorRowType Shape) {
  Row = nullptr;
  // Building a value or a row runs Python code (a collection's callbacks
  // and __del__ methods, the program's own value classes) that may close
  // the cursor or run another statement on it, which frees the fields and
  // record buffer read here: after each such call the row goes on only if
  // the fetch still owns them.
  CheckExecutionGoesOn("its rows");
  if (FRecordSet->IsEof()) return 0;
  FRecordSet->GetNextRecord(FRecBuf);
  if (FRecordSet->IsEof()) return 0;
  const auto* RecBuf = static_cast<const uint8_t*>(FRecBuf);
  const Py_ssize_t Count = Py_ssize_t(FPlan.size());
  // The row owns the values put into it so far, whatever fails next.
  struct TRowRef {
    PyObject* Obj;
    ~TRowRef() { Py_XDECREF(Obj); }
  } R{nullptr};
  // A value that failed: its column is named only while the plan is still
  // the fetch's own.
  auto ValueFailed = [&](size_t Column) {
    if (ExecutionStopped()) {
      PyErr_Clear();
      CheckExecutionGoesOn("its rows");
    }
    ColumnFailed(ErrorHandler(), FPlan[Column].Field);
  };
  // Tuple and list rows: each value goes into its slot, which takes it over.
  auto FillSlots = [&](auto PutSlot) {
    for (Py_ssize_t I = 0; I < Count; ++I) {
      CheckExecutionGoesOn("its rows");
      PyObject* V = ColumnValue(FPlan[size_t(I)], RecBuf);
      if (!V) {
        ValueFailed(size_t(I));
        return false;
      }
      PutSlot(R.Obj, I, V);
    }
    return true;
  };
  switch (Shape) {
    case rtList:
      R.Obj = PyList_New(Count);
      if (!R.Obj ||
          !FillSlots([](PyObject* L, Py_ssize_t I, PyObject* V) { PyList_SET_ITEM(L, I, V); }))
        return -1;
      break;
    case rtDict:
      // A later column of the same name replaces an earlier one.
      R.Obj = PyDict_New();
      if (!R.Obj) return -1;
      for (size_t I = 0; I < size_t(Count); ++I) {
        CheckExecutionGoesOn("its rows");
        PyObject* V = ColumnValue(FPlan[I], RecBuf);
        if (!V) {
          ValueFailed(I);
          return -1;
        }
        CheckExecutionGoesOn("its rows");
        const int Rc = PyDict_SetItemString(R.Obj, FPlan[I].Field->Name.c_str(), V);
        Py_DECREF(V);
        if (Rc < 0) return -1;
      }
      break;
    default:
      R.Obj = PyTuple_New(Count);
      if (!R.Obj ||
          !FillSlots([](PyObject* T, Py_ssize_t I, PyObject* V) { PyTuple_SET_ITEM(T, I, V); }))
        return -1;
      break;
  }
  CheckExecutionGoesOn("its rows");
  ++FRowNumber;
  std::swap(Row, R.Obj);
  return 1;
}

void TPythonCursor::CheckNotFetching(const char* What) const {
  if (FFetching)
    throw EPythonProgrammingError(
        Format("cannot %s while a fetch of the cursor reads its rows", {What}));
}

PyObject* TPythonCursor::FetchRows(TPythonCursorFetchMode Mode, int32_t Limit) {
  TCursorUse Use(*this);
  // Building the rows runs the program's code, which may fetch from this
  // cursor again: that fetch would move the position and overwrite the
  // record this one reads.
  CheckNotFetching("fetch");
  struct TFetching {
    bool& Flag;
    explicit TFetching(bool& F) : Flag(F) { Flag = true; }
    ~TFetching() { Flag = false; }
  } Fetching(FFetching);
  TCursorBusy Busy(*this, false);
  if (FKeptRows.Active()) return FetchKeptRows(Mode, Limit);
  if (!FRecBuf) FRecBuf = FRecordSet->AllocRecBuf();
  if (!FPlanReady) BuildPlan();
  if (Mode == fmOne) {
    PyObject* Row = nullptr;
    const int Rc = ReadRow(Row, FRowType);
    if (Rc < 0) return nullptr;
    FState = FRecordSet->IsEof() ? psFetched : psFetching;
    if (Rc == 0) Py_RETURN_NONE;
    return Row;
  }
  // The rows are gathered first and moved into a list of their number:
  // the rows still held in the record set tell how many to expect.
  struct TRows {
    std::vector<PyObject*> Items;
    ~TRows() {
      for (PyObject* Obj : Items) Py_XDECREF(Obj);
    }
  } Rows;
  const int64_t Left = int64_t(FRecordSet->GetRecordCount()) - FRowNumber;
  int64_t Expected = Left > 0 ? Left : 0;
  if (Mode == fmMany) Expected = std::min<int64_t>(Expected, Limit);
  Rows.Items.reserve(size_t(Expected));
  while (Mode == fmAll || int64_t(Rows.Items.size()) < Limit) {
    Rows.Items.push_back(nullptr);
    const int Rc = ReadRow(Rows.Items.back(), FRowType);
    if (Rc < 0) return nullptr;
    if (Rc == 0) {
      Rows.Items.pop_back();
      break;
    }
  }
  PyObject* List = PyList_New(Py_ssize_t(Rows.Items.size()));
  if (!List) return nullptr;
  struct TListRef {
    PyObject* Obj;
    ~TListRef() { Py_XDECREF(Obj); }
  } Owned{List};
  CheckExecutionGoesOn("its rows");
  for (size_t I = 0; I < Rows.Items.size(); ++I) PyList_SET_ITEM(List, Py_ssize_t(I), Rows.Items[I]);
  Rows.Items.clear();
  FState = FRecordSet->IsEof() ? psFetched : psFetching;
  Owned.Obj = nullptr;
  return List;
}

PyObject* TPythonCursor::FetchKeptRows(TPythonCursorFetchMode Mode, int32_t Limit) {
  const size_t Count = FKeptRows.Count();
  const size_t At = std::min(size_t(std::max(FRowNumber, 0)), Count);
  if (Mode == fmOne) {
    if (At == Count) {
      FState = psFetched;
      Py_RETURN_NONE;
    }
    PyObject* Row = FKeptRows.Row(At, FRowType);
    if (!Row) return nullptr;
    ++FRowNumber;
    FState = size_t(FRowNumber) >= Count ? psFetched : psFetching;
    return Row;
  }
  size_t Take = Count - At;
  if (Mode == fmMany) Take = std::min(Take, size_t(std::max(Limit, 0)));
  PyObject* List = PyList_New(Py_ssize_t(Take));
  if (!List) return nullptr;
  for (size_t I = 0; I < Take; ++I) {
    PyObject* Row = FKeptRows.Row(At + I, FRowType);
    if (!Row) {
      Py_DECREF(List);
      return nullptr;
    }
    PyList_SET_ITEM(List, Py_ssize_t(I), Row);
  }
  FRowNumber = int32_t(At + Take);
  FState = At + Take >= Count ? psFetched : psFetching;
  return List;
}

void TPythonKeptRows::Start() {
  Clear();
  FActive = true;
}

void TPythonKeptRows::Clear() noexcept {
  // Taken out first: freeing a row gives back its values, which touch no
  // other row.
  std::vector<PyObject*> Rows;
  Rows.swap(FRows);
  for (PyObject* Obj : Rows) Py_DECREF(Obj);
  FNames.clear();
  FActive = false;
}

void TPythonKeptRows::Add(PyObject* Row) {
  try {
    FRows.push_back(Row);
  } catch (...) {
    Py_DECREF(Row);
    throw;
  }
}

PyObject* TPythonKeptRows::Row(size_t I, TPythonCursorRowType Shape) const {
  PyObject* T = FRows[I];
  switch (Shape) {
    case rtList:
      return PySequence_List(T);
    case rtDict: {
      // A later column of the same name replaces an earlier one.
      PyObject* D = PyDict_New();
      if (!D) return nullptr;
      const Py_ssize_t N = std::min<Py_ssize_t>(PyTuple_GET_SIZE(T), Py_ssize_t(FNames.size()));
      for (Py_ssize_t K = 0; K < N; ++K) {
        if (PyDict_SetItemString(D, FNames[size_t(K)].c_str(), PyTuple_GET_ITEM(T, K)) < 0) {
          Py_DECREF(D);
          return nullptr;
        }
      }
      return D;
    }
    default:
      // A tuple is never changed: the kept one is handed out.
      Py_INCREF(T);
      return T;
  }
}

bool TPythonCursor::SetRowType(const std::string& Name) {
  TCursorUse Use(*this);
  if (Name == "tuple") FRowType = rtTuple;
  else if (Name == "list") FRowType = rtList;
  else if (Name == "dict") FRowType = rtDict;
  else if (Name == "object" && SupportsObjectRows()) FRowType = rtObject;
  else return false;
  return true;
}

bool TPythonCursor::ScrollCursor(int32_t Value, TPythonCursorScrollMode Mode) {
  TCursorUse Use(*this);
  CheckNotFetching("scroll");
  const int64_t Target = Mode == smRelative ? int64_t(FRowNumber) + Value : Value;
  if (Target < 0) return false;
  if (FKeptRows.Active()) {
    if (Target > 0 && Target >= int64_t(FKeptRows.Count())) return false;
    FRowNumber = int32_t(Target);
    return true;
  }
  if (!FRecBuf) FRecBuf = FRecordSet->AllocRecBuf();
  if (Target == 0) {
    FRecordSet->SetToBegin();
    FRowNumber = 0;
    return true;
  }
  if (!FRowCountKnown) CalcRowCount();
  if (FRowCount >= 0) {
    if (Target >= FRowCount) return false;
    if (Target == FRowCount - 1) {
      FRecordSet->SetToEnd();
      FRecordSet->GetPriorRecord(FRecBuf);
      FRecordSet->GetPriorRecord(FRecBuf);
      FRowNumber = FRowCount - 1;
      return true;
    }
    int64_t Steps = Mode == smAbsolute ? Value - int64_t(FRowNumber) : Value;
    // A fetch that read past the last row left the record set beyond it,
    // one step further than the last row fetched: that step comes first.
    if (Steps < 0 && FRecordSet->IsEof()) FRecordSet->GetPriorRecord(FRecBuf);
    for (; Steps < 0; ++Steps, --FRowNumber) FRecordSet->GetPriorRecord(FRecBuf);
    for (; Steps > 0; --Steps, ++FRowNumber) FRecordSet->GetNextRecord(FRecBuf);
    return true;
  }
  return false;
}

}  // namespace ax
