// Changes of index pages: entry changes with their consequences up the
// tree, and the flush that frees emptied pages, keeps the tail rule of
// intermediate pages, compresses and splits full pages and writes them.
//
// Pages are never merged: a page leaves the tree only when it becomes
// empty, and the tree never loses height. The root page keeps its number;
// when it must split, its content moves to a new page below it.
#include <algorithm>
#include <bit>
#include <cstring>

#include "jet/JetByteBuffer.h"
#include "jet/JetDatabase.h"
#include "jet/JetFormat.h"
#include "jet/JetIndex.h"
#include "jet/JetPageLayout.h"
#include "jet/JetTable.h"

namespace ax {

namespace {

const char* BoolText(bool B) { return B ? "True" : "False"; }

}  // namespace

// ---------------------------------------------------------------------------
// Entry changes of one page

void TJetDataPage::InsertEntry(int32_t I, std::unique_ptr<TJetEntry> E) {
  if (IsPacked() && E->IsLeaf == IsLeaf) {
    PackedInsert(I, *E);
    return;
  }
  TJetEntries& L = Entries();
  if (I < 0) I = 0;
  if (I >= static_cast<int32_t>(L.size()))
    L.push_back(std::move(E));
  else
    L.insert(L.begin() + I, std::move(E));
}

std::unique_ptr<TJetEntry> TJetDataPage::SetEntry(int32_t I, std::unique_ptr<TJetEntry> E) {
  if (I == StoredCount() && TailEntry) {
    std::swap(TailEntry, E);
    return E;
  }
  if (IsPacked() && I >= 0 && I < StoredCount() && E->IsLeaf == IsLeaf) {
    std::unique_ptr<TJetEntry> Out = PackedRemove(I);
    PackedInsert(I, *E);
    return Out;
  }
  TJetEntries& L = Entries();
  if (I < 0 || I >= static_cast<int32_t>(L.size()))
    throw EJetError("Index entry %d out of range on index page %d", {I, PageNumber});
  std::swap(L[static_cast<size_t>(I)], E);
  return E;
}

std::unique_ptr<TJetEntry> TJetDataPage::RemoveEntry(int32_t I) {
  if (I == StoredCount() && TailEntry) return std::move(TailEntry);
  if (IsPacked() && I >= 0 && I < StoredCount()) return PackedRemove(I);
  TJetEntries& L = Entries();
  if (I < 0 || I >= static_cast<int32_t>(L.size()))
    throw EJetError("Index entry %d out of range on index page %d", {I, PageNumber});
  std::unique_ptr<TJetEntry> E = std::move(L[static_cast<size_t>(I)]);
  L.erase(L.begin() + I);
  return E;
}

void TJetDataPage::MoveLastToTail() {
  TJetEntries& L = Entries();
  if (L.empty() || TailEntry) throw EJetError("Index page %d has no entry to make its tail", {PageNumber});
  TailEntry = std::move(L.back());
  L.pop_back();
}

void TJetDataPage::MoveTailToEntries() {
  if (!TailEntry) throw EJetError("Index page %d has no tail entry", {PageNumber});
  Entries().push_back(std::move(TailEntry));
}

// ---------------------------------------------------------------------------
// Writing a page

void TJetIndexData::WriteIndexPage(TJetDataPage& Page) {
  const TJetFormat& F = *Format;
  if (Page.CompressedSize() > MaxPageDataSize) throw EJetError("Data page is too large");
  TJetByteBuffer& B = *PageBuffer;
  if (B.GetBufferSize() < F.PageSize) B.SetSize(F.PageSize);
  B.Restart();
  // The header and the entry-end bitmap start cleared (the bitmap's bits are
  // set one by one); the entries are written right after the bitmap without
  // a gap, and the free area after them is cleared once they are: a page's
  // bytes depend on its content alone, whatever page the buffer held.
  const int64_t EntriesStart = static_cast<int64_t>(F.IndexOffsetEntryMask) + F.IndexEntryMaskSize;
  B.ZeroFill(0, EntriesStart);
  B.PutByteAt(0, Page.IsLeaf ? kLeafPageType : kIntermediatePageType);
  B.PutByteAt(1, 0x01);
  B.PutShortAt(2, 0);
  B.PutIntAt(kPageOwnerOffset, Table->GetDefinitionPage());
  B.PutIntAt(8, 0);
  B.PutIntAt(F.IndexOffsetPrevPage, Page.PrevPage);
  B.PutIntAt(F.IndexOffsetNextPage, Page.NextPage);
  B.PutIntAt(F.IndexOffsetTailPage, Page.TailPage);
  const int32_t PrefixLength = static_cast<int32_t>(Page.Prefix.size());
  // A length the header cannot hold would be read back cut, and the
  // entries with it out of order.
  if (PrefixLength > MaxPrefixLength) throw EJetError("Prefix should never be this length");
  B.PutShortAt(F.IndexOffsetPrefixLength, PrefixLength);
  B.PutByteAt(F.IndexOffsetPrefixLength + 2, 0);

  if (Page.IsPacked()) {
    WritePackedEntries(Page, B);
  } else {
    WriteEntries(Page, B);
  }
  const int64_t End = B.GetPosition();
  if (End > F.PageSize) throw EJetError("Data page is too large");
  B.ZeroFill(End, F.PageSize);
  B.PutShortAt(2, static_cast<int32_t>(F.PageSize - End));
  B.SetPos(F.PageSize);
  B.Flip();
  Table->Database->PageChannel->WritePage(B, Page.PageNumber);
}

void TJetIndexData::WriteEntries(TJetDataPage& Page, TJetByteBuffer& B) {
  const TJetFormat& F = *Format;
  const int32_t PrefixLength = static_cast<int32_t>(Page.Prefix.size());
  // Entry-end bitmap: bit p is set where an entry ends (the next begins).
  const TJetEntries& Entries = Page.Entries();
  int64_t P = PrefixLength;
  for (const auto& E : Entries) {
    P += E->StoredSize() - PrefixLength;
    if (P < 0 || P >= 8LL * F.IndexEntryMaskSize) throw EJetError("Data page is too large");
    const int64_t At = F.IndexOffsetEntryMask + P / 8;
    B.PutByteAt(At, static_cast<uint8_t>(B.GetByteAt(At) | (1u << (P % 8))));
  }
  B.SetPos(static_cast<int64_t>(F.IndexOffsetEntryMask) + F.IndexEntryMaskSize);
  if (PrefixLength > 0) B.PutRaw(Page.Prefix.data(), PrefixLength);
  for (const auto& E : Entries) E->WriteTo(B, Page.Prefix);
}

void TJetIndexData::WritePackedEntries(TJetDataPage& Page, TJetByteBuffer& B) {
  const TJetFormat& F = *Format;
  const uint32_t PrefixLength = static_cast<uint32_t>(Page.Prefix.size());
  const TJetEntryEnds& Ends = Page.PackedEnds_;
  const uint8_t* Bytes = Page.PackedData();
  const uint32_t Tail = Page.IsLeaf ? 4 : 8;
  const uint64_t MaskBits = 8ULL * static_cast<uint64_t>(F.IndexEntryMaskSize);
  uint8_t* Mask = B.Data() + F.IndexOffsetEntryMask;
  uint8_t* Out = B.Data() + F.IndexOffsetEntryMask + F.IndexEntryMaskSize;
  const uint8_t* const Limit = B.Data() + F.PageSize;
  if (PrefixLength > 0) {
    if (Out + PrefixLength > Limit) throw EJetError("Data page is too large");
    std::copy(Page.Prefix.begin(), Page.Prefix.end(), Out);
    Out += PrefixLength;
  }
  // The entry-end bitmap first: it checks every entry, so that the bytes
  // then move without a test per entry.
  uint64_t P = PrefixLength;
  uint32_t Start = 0;
  const size_t Count = Ends.size();
  if (const uint32_t Length = Ends.OneLength(); Length != 0) {
    // Entries of one length: the same checks once, and marks a whole
    // stored length apart.
    if (Length - Tail + 3 < PrefixLength) throw EJetError("Prefix should never be this length");
    const uint64_t Step = Length - PrefixLength;
    if (P + Step * Count >= MaskBits) throw EJetError("Data page is too large");
    const uint64_t Stored = Step * Count;
    if (Stored > static_cast<uint64_t>(Limit - Out)) throw EJetError("Data page is too large");
    // The bitmap was cleared: each word holding marks is written whole
    // (its bytes in order, the lowest first), the last clipped to the map.
    const size_t MaskBytes = static_cast<size_t>(F.IndexEntryMaskSize);
    for (TJetStrideMarks Marks(P + Step, Step, P + Step * Count); !Marks.Done();) {
      const size_t At = static_cast<size_t>(Marks.Word()) * 8;
      uint64_t Word = Marks.TakeWord();
      if (At + 8 <= MaskBytes) {
        uint64_t Was;
        std::memcpy(&Was, Mask + At, 8);
        if constexpr (std::endian::native == std::endian::big) Word = __builtin_bswap64(Word);
        Was |= Word;
        std::memcpy(Mask + At, &Was, 8);
        continue;
      }
      for (size_t K = 0; At + K < MaskBytes; ++K)
        Mask[At + K] = static_cast<uint8_t>(Mask[At + K] | (Word >> (8 * K)));
    }
    if (PrefixLength == 0) {
      if (Stored > 0) std::memcpy(Out, Bytes, static_cast<size_t>(Stored));
      Out += Stored;
    } else {
      const uint8_t* From = Bytes + PrefixLength;
      for (size_t I = 0; I < Count; ++I, From += Length, Out += Step) CopyEntryBytes(Out, From, Step);
    }
    B.SetPos(Out - B.Data());
    return;
  }
  for (size_t I = 0; I < Count; ++I) {
    const uint32_t End = Ends[I];
    const uint32_t Length = End - Start;
    // The page bytes of the row id may be part of the prefix, the row byte
    // never.
    if (Length - Tail + 3 < PrefixLength) throw EJetError("Prefix should never be this length");
    P += Length - PrefixLength;
    if (P >= MaskBits) throw EJetError("Data page is too large");
    Mask[P >> 3] = static_cast<uint8_t>(Mask[P >> 3] | (1u << (P & 7)));
    Start = End;
  }
  const uint64_t Stored = P - PrefixLength;
  if (Stored > static_cast<uint64_t>(Limit - Out)) throw EJetError("Data page is too large");
  if (PrefixLength == 0) {
    // The packed entries lie one after the other: one copy.
    if (Stored > 0) std::memcpy(Out, Bytes, static_cast<size_t>(Stored));
    Out += Stored;
  } else {
    Start = 0;
    for (size_t I = 0; I < Count; ++I) {
      const uint32_t End = Ends[I];
      const uint32_t Length = End - Start - PrefixLength;
      CopyEntryBytes(Out, Bytes + Start + PrefixLength, Length);
      Out += Length;
      Start = End;
    }
  }
  B.SetPos(Out - B.Data());
}

// ---------------------------------------------------------------------------
// Entry changes with their consequences

TJetDataPage* TJetIndexPageCache::FindLoaded(int32_t Number) const {
  return Pages.Find(Number);
}

std::unique_ptr<TJetEntry> TJetIndexPageCache::UpdateEntry(TJetDataPage* Page, int32_t Position,
                                                           std::unique_ptr<TJetEntry> E,
                                                           TJetUpdateType Operation) {
  if (E && E->IsLeaf != Page->IsLeaf)
    throw EJetError("Trying to update page with wrong entry type: page leaf = %s, entry leaf = %s",
                    {BoolText(Page->IsLeaf), BoolText(E->IsLeaf)});
  TJetDataPage* Parent = Page == Root ? nullptr : Page->GetParentPage();
  // The last entries before and after, as copies: a packed page makes no
  // entry objects for them.
  const int32_t OldCount = Page->EntryCount();
  // Only the root is ever empty: an empty page below it has no last entry
  // for its parent to list, and a change to it would leave the tree
  // without one.
  if (OldCount == 0 && Parent) RefuseDamaged(Page->PageNumber, "is empty");
  // A change before the page's last entry leaves that entry (the parent's
  // key for this page) as it is: no copies, no parent change.
  const bool LastKept = Position >= 0 && (Operation == juADD ? Position < OldCount : Position < OldCount - 1);
  const std::unique_ptr<TJetEntry> OldLast =
      OldCount > 0 && !LastKept ? std::make_unique<TJetEntry>(Page->CopyEntry(OldCount - 1)) : nullptr;
  // The tail entry stands for the child tail page and is not stored: its
  // changes leave the page's stored size as it is.
  const bool TailChange = Operation != juADD && Page->TailEntry && Position == Page->StoredCount();
  std::unique_ptr<TJetEntry> Out;
  int32_t Delta = 0;
  switch (Operation) {
    case juADD:
      Delta = E->StoredSize();
      Page->InsertEntry(Position, std::move(E));
      break;
    case juREMOVE:
      Out = Page->RemoveEntry(Position);
      Delta = -Out->StoredSize();
      break;
    case juREPLACE:
      Delta = E->StoredSize();
      Out = Page->SetEntry(Position, std::move(E));
      Delta -= Out->StoredSize();
      break;
    default: throw EJetError("Unknown update operation");
  }
  if (!TailChange) {
    Page->DataSize += Delta;
    Page->Prefix.clear();
    if (Delta > 0 && Page->DataSize > IndexData->MaxPageDataSize &&
        (Overfull_.empty() || Overfull_.back() != Page->PageNumber))
      Overfull_.push_back(Page->PageNumber);
  }
  MarkModified(Page);

  const int32_t NewCount = Page->EntryCount();
  if (NewCount == 0) {
    RemoveEmptyPage(Page, Parent, *OldLast);
  } else if (Parent && !LastKept) {
    const TJetEntry NewLast = Page->CopyEntry(NewCount - 1);
    if (!OldLast || !SameEntry(*OldLast, NewLast))
      UpdateParentEntry(Parent, Page, OldLast.get(), &NewLast, juREPLACE);
  }
  return Out;
}

void TJetIndexPageCache::RemoveEmptyPage(TJetDataPage* Page, TJetDataPage* Parent,
                                         const TJetEntry& OldLast) {
  if (Page->HasChildTail()) throw EJetError("Data page still has child tail");
  if (Page->DataSize != 0) throw EJetError("Empty data page but size is not 0");
  if (Page == Root) {
    Page->IsLeaf = true;
    Page->Prefix.clear();
    return;
  }
  // The siblings are checked before anything changes: their links are
  // rewritten.
  TJetDataPage* Prev = Sibling(Page, true);
  TJetDataPage* Next = Sibling(Page, false);
  UpdateParentEntry(Parent, Page, &OldLast, nullptr, juREMOVE);
  if (Prev) {
    Prev->NextPage = Page->NextPage;
    MarkModified(Prev);
  }
  if (Next) {
    Next->PrevPage = Page->PrevPage;
    MarkModified(Next);
  }
  Page->PrevPage = 0;
  Page->NextPage = 0;
}

void TJetIndexPageCache::UpdateParentEntry(TJetDataPage* Parent, TJetDataPage* Child,
                                           const TJetEntry* OldEntry, const TJetEntry* NewEntry,
                                           TJetUpdateType Operation) {
  const bool ChildIsTail = Child->IsTail();
  // A row appended at the end of the index changes the tail entry of every
  // page on the way up: each takes the new last key and row id in place.
  if (ChildIsTail && Operation == juREPLACE && OldEntry && NewEntry && Parent->TailEntry &&
      Parent->TailPage == Child->PageNumber && Parent->TailEntry->ChildPage == Child->PageNumber &&
      CompareEntries(*Parent->TailEntry, *OldEntry) == 0) {
    TJetDataPage* const Grand = Parent == Root ? nullptr : Parent->GetParentPage();
    TJetEntry& Tail = *Parent->TailEntry;
    const bool Same = SameEntry(Tail, *NewEntry);
    if (!Same) {
      Tail.Key = NewEntry->Key;
      Tail.RowId = NewEntry->RowId;
      Tail.EntryType = NewEntry->EntryType;
    }
    MarkModified(Parent);
    if (Grand && !Same) UpdateParentEntry(Grand, Parent, OldEntry, NewEntry, juREPLACE);
    return;
  }
  if (ChildIsTail && Operation != juREMOVE && Parent->TailPage != Child->PageNumber) {
    Parent->TailPage = Child->PageNumber;
    MarkModified(Parent);
  }
  if (!OldEntry && Operation != juADD) throw EJetError("Index page %d has no entry to change in its parent", {Child->PageNumber});
  std::unique_ptr<TJetEntry> OldParentEntry =
      OldEntry ? TJetEntry::CopyForParent(*OldEntry, Child->PageNumber) : nullptr;
  std::unique_ptr<TJetEntry> NewParentEntry =
      NewEntry ? TJetEntry::CopyForParent(*NewEntry, Child->PageNumber) : nullptr;
  int32_t Position;
  switch (Operation) {
    case juADD:
      Position = Parent->FindEntryWithTail(*NewParentEntry);
      if (Position >= 0) throw EJetError("Unexpectedly found child entry in parent");
      Position = -1 - Position;
      break;
    case juREMOVE:
    case juREPLACE:
      // The tail child's entry is the parent's tail entry (a row appended
      // at the end of the index changes it on every level): no search.
      if (ChildIsTail && Operation == juREPLACE && Parent->TailEntry &&
          Parent->TailPage == Child->PageNumber && Parent->TailEntry->ChildPage == Child->PageNumber &&
          CompareEntries(*Parent->TailEntry, *OldParentEntry) == 0) {
        Position = Parent->StoredCount();
        break;
      }
      Position = Parent->FindEntryWithTail(*OldParentEntry);
      if (Position < 0) throw EJetError("Could not find child entry in parent");
      break;
    default: throw EJetError("Unknown update operation");
  }
  // A removed tail child leaves its parent without a tail before the
  // entry goes, so that a parent emptied by it can be removed in turn.
  if (ChildIsTail && Operation == juREMOVE) {
    Parent->TailPage = 0;
    MarkModified(Parent);
  }
  UpdateEntry(Parent, Position, std::move(NewParentEntry), Operation);
}

// ---------------------------------------------------------------------------
// Flush

void TJetIndexPageCache::DropPage(int32_t Number) {
  NoteBoundChange();
  ModifiedPages.erase(std::remove_if(ModifiedPages.begin(), ModifiedPages.end(),
                                     [&](TJetDataPage* P) { return P->PageNumber == Number; }),
                      ModifiedPages.end());
  LoadOrder.erase(std::remove(LoadOrder.begin(), LoadOrder.end(), Number), LoadOrder.end());
  if (TJetDataPage* P = FindLoaded(Number)) {
    Uncount(*P);
    // A freed page is written as zeros: its unwritten bytes never are.
    if (P->Unwritten_) {
      ForgetUnwritten(*P);
      Unwritten_.erase(std::remove(Unwritten_.begin(), Unwritten_.end(), P), Unwritten_.end());
    }
  }
  Pages.Erase(Number);
  ++ModCount;
  ++Changes_;
}

TJetDataPage* TJetIndexPageCache::NewPage(bool Leaf, int32_t Parent) {
  TJetPageChannel& Channel = *IndexData->Table->Database->PageChannel;
  const int32_t Number = Channel.AllocatePage();
  if (IndexData->OwnedPages) IndexData->OwnedPages->AddPage(Number);
  auto Page = std::make_unique<TJetDataPage>(Number, this);
  Page->IsLeaf = Leaf;
  Page->Owner_ = IndexData->Table->GetDefinitionPage();
  Page->SetParent(Parent, false);
  TJetDataPage* P = Page.get();
  Pages.Add(Number, std::move(Page));
  LoadOrder.push_back(Number);
  MarkModified(P);
  return P;
}

void TJetIndexPageCache::ReparentLoadedChildren(TJetDataPage* Page) {
  if (Page->IsLeaf) return;
  for (int32_t I = 0; I < Page->EntryCount(); ++I) {
    const int32_t Number = Page->ChildPageAt(I);
    if (TJetDataPage* Child = FindLoaded(Number))
      Child->SetParent(Page->PageNumber, Number == Page->TailPage);
  }
}

TJetDataPage* TJetIndexPageCache::SplitRoot() {
  TJetDataPage* R = Root;
  TJetDataPage* New = NewPage(R->IsLeaf, R->PageNumber);
  New->TailPage = R->TailPage;
  New->Entries() = std::move(R->Entries());
  New->Prefix = std::move(R->Prefix);
  New->DataSize = R->DataSize;
  R->Entries().clear();
  R->TailEntry.reset();
  R->TailPage = 0;
  R->Prefix.clear();
  R->DataSize = 0;
  R->IsLeaf = false;
  MarkModified(R);
  New->ResolveTailEntry();
  ReparentLoadedChildren(New);
  const TJetEntry* Last = New->LastEntry();
  UpdateParentEntry(R, New, nullptr, Last, juADD);
  return New;
}

TJetDataPage* TJetIndexPageCache::SplitPage(TJetDataPage* Page) {
  if (Page->StoredCount() < 2) throw EJetError("Cannot split page with less than 2 entries");
  MarkModified(Page);
  if (Page == Root) Page = SplitRoot();
  TJetDataPage* Parent = Page->GetParentPage();
  // Checked before the new page is made: the previous page is relinked.
  TJetDataPage* Prev = Sibling(Page, true);
  TJetDataPage* New = NewPage(Page->IsLeaf, Parent->PageNumber);
  // Entries of the packed form move as bytes; the halves stay packed,
  // which takes a few bytes per entry where the entry objects take tens.
  Page->Pack();
  const int32_t Moved = (Page->StoredCount() + 1) / 2;
  const int32_t MovedSize = Page->MoveFrontTo(Moved, *New);
  Page->DataSize -= MovedSize;
  New->DataSize = MovedSize;
  Page->Prefix.clear();

  // The new page goes before the old one in the chain of its level.
  New->PrevPage = Page->PrevPage;
  New->NextPage = Page->PageNumber;
  if (Prev) {
    Prev->NextPage = New->PageNumber;
    MarkModified(Prev);
  }
  Page->PrevPage = New->PageNumber;

  if (!New->IsLeaf) {
    ReparentLoadedChildren(New);
    // Intermediate pages are chained only with pages of the same parent:
    // the child of the new page's last entry now ends its parent's chain.
    TJetDataPage* LastChild = GetPage(New->ChildPageAt(New->EntryCount() - 1));
    if (LastChild && !LastChild->IsLeaf) {
      MarkModified(LastChild);
      if (TJetDataPage* After = GetPage(LastChild->NextPage)) {
        After->PrevPage = 0;
        MarkModified(After);
      }
      LastChild->NextPage = 0;
    }
  }
  const TJetEntry NewLast = New->CopyEntry(New->EntryCount() - 1);
  UpdateParentEntry(Parent, New, nullptr, &NewLast, juADD);
  return Page;
}

void TJetIndexPageCache::ForgetUnwritten(TJetDataPage& Page) noexcept {
  UnwrittenBytes_ -= Page.UnwrittenCounted_;
  Page.UnwrittenCounted_ = 0;
  Page.Unwritten_ = false;
}

void TJetIndexPageCache::WriteUnwritten() {
  size_t Kept = 0;
  for (TJetDataPage* Page : Unwritten_) {
    if (!Page->Unwritten_) continue;  // written since
    if (Page->Modified) {
      Unwritten_[Kept++] = Page;
      continue;
    }
    IndexData->WriteIndexPage(*Page);
    ForgetUnwritten(*Page);
    Recount(*Page);
  }
  Unwritten_.resize(Kept);
}

void TJetIndexPageCache::Flush(bool Trim, bool Defer) {
  // Emptied pages: the root is written as an empty leaf, any other page is
  // freed in the file and leaves the index's owned pages.
  TJetPageChannel& Channel = *IndexData->Table->Database->PageChannel;
  for (size_t I = 0; I < ModifiedPages.size();) {
    TJetDataPage* Page = ModifiedPages[I];
    if (Page->EntryCount() != 0) {
      ++I;
      continue;
    }
    if (Page == Root) {
      IndexData->WriteIndexPage(*Page);
      Page->Modified = false;
      Recount(*Page);
      ModifiedPages.erase(ModifiedPages.begin() + static_cast<std::ptrdiff_t>(I));
      NoteBoundChange();
      continue;
    }
    const int32_t Number = Page->PageNumber;
    Channel.FreePage(Number);
    if (IndexData->OwnedPages) IndexData->OwnedPages->RemovePage(Number, true);
    DropPage(Number);
  }

  SplitModifiedPages();

  for (TJetDataPage* Page : ModifiedPages) {
    if (Page->EntryCount() == 0) throw EJetError("Unexpected empty page");
    Page->Pack();
    if (!Defer) {
      IndexData->WriteIndexPage(*Page);
      if (Page->Unwritten_) ForgetUnwritten(*Page);
      continue;
    }
    if (!Page->Unwritten_) {
      Page->Unwritten_ = true;
      Unwritten_.push_back(Page);
    }
    const size_t Now = Page->Footprint();
    UnwrittenBytes_ = UnwrittenBytes_ - Page->UnwrittenCounted_ + Now;
    Page->UnwrittenCounted_ = Now;
  }
  for (TJetDataPage* Page : ModifiedPages) {
    Page->Modified = false;
    Recount(*Page);
  }
  ModifiedPages.clear();
  NoteBoundChange();
  if (!Defer) WriteUnwritten();
  Overfull_.clear();
  if (Trim) TrimClean(FlushPageKeep);
}

bool TJetIndexPageCache::NeedsSplitting(TJetDataPage* Page) {
  if (Page->DataSize <= IndexData->MaxPageDataSize) return false;
  if (Page->Prefix.empty() && Page->StoredCount() > 1) {
    // Read in place: this runs after every add to a page past its raw room.
    const auto [A, ALength] = Page->KeyBytesAt(0);
    const auto [B, BLength] = Page->KeyBytesAt(Page->StoredCount() - 1);
    // Keys of long texts may share more bytes than the header can count;
    // the prefix stops there, and the entries keep the rest of their bytes.
    const size_t Limit = std::min({ALength, BLength, static_cast<size_t>(IndexData->MaxPrefixLength)});
    size_t N = 0;
    while (N < Limit && A[N] == B[N]) ++N;
    Page->Prefix.assign(A, A + N);
  }
  return Page->CompressedSize() > IndexData->MaxPageDataSize;
}

void TJetIndexPageCache::SplitOverfullPages() {
  // Only the pages that grew too full, and the halves of each split while
  // they are still too full (a page may have grown by many entries).
  while (!Overfull_.empty()) {
    const int32_t Number = Overfull_.back();
    Overfull_.pop_back();
    TJetDataPage* Page = FindLoaded(Number);
    if (!Page || !NeedsSplitting(Page)) continue;
    TJetDataPage* Kept = SplitPage(Page);
    Overfull_.push_back(Kept->PageNumber);
    Overfull_.push_back(Kept->PrevPage);  // the new page, linked before it
  }
}

void TJetIndexPageCache::SplitModifiedPages() {
  // Tail rule, compression and splits until a pass splits nothing.
  bool Split = true;
  while (Split) {
    Split = false;
    for (size_t I = 0; I < ModifiedPages.size(); ++I) {
      TJetDataPage* Page = ModifiedPages[I];
      if (!Page->IsLeaf) {
        if (Page->HasChildTail() && Page->EntryCount() == 1) {
          MarkModified(Page);
          const int32_t Child = Page->TailPage;
          Page->TailPage = 0;
          Page->MoveTailToEntries();
          Page->DataSize += Page->Entries().back()->StoredSize();
          Page->Prefix.clear();
          GetPage(Child)->SetParent(Page->PageNumber, false);
        } else if (!Page->HasChildTail() && Page->EntryCount() > 1) {
          MarkModified(Page);
          Page->DataSize -= Page->Entries().back()->StoredSize();
          Page->Prefix.clear();
          Page->MoveLastToTail();
          Page->TailPage = Page->TailEntry->ChildPage;
          GetPage(Page->TailPage)->SetParent(Page->PageNumber, true);
        }
      }
      if (NeedsSplitting(Page)) {
        SplitPage(Page);
        Split = true;
      }
    }
  }
}

}  // namespace ax
