#pragma once

// The parsed value of a storage item read from DER (a certificate, a CRL).
// What one import parsed is one value that never changes once made, held by
// a shared reference beside the DER last imported. An import makes the new
// value outside any lock and swaps it in under the item's lock; a reader
// takes the current value under that lock and keeps it alive for as long
// as it uses it, so it sees the value before an import or the one after
// it, whole. A replaced value is freed when its last holder lets go.
//
// The DER outlives its value: an item whose data were dropped (or whose
// import failed) still hands out the bytes it was given, and an assignment
// from it reads them again.

#include <memory>
#include <mutex>
#include <utility>

#include "crypto/ScConsts.h"
#include "rtl/Types.h"
#include "security/keys/ScStorage.h"

namespace ax {

template <class TValue>
class TScItemValue {
 public:
  // Item owns this value, and its lock guards it.
  explicit TScItemValue(TScStorageItem& Item) : Item_(Item) {}
  TScItemValue(const TScItemValue&) = delete;
  TScItemValue& operator=(const TScItemValue&) = delete;

  // Makes the value of Data with Make (a std::shared_ptr<TValue> from the
  // DER's shared copy) before the item is touched (an item that may not
  // change refuses first: TScStorageItem::CheckChangeable), so that readers keep the
  // old value meanwhile, then puts it in place. When Make raises, the item
  // is left not ready, keeping Data as its DER, and the error goes on.
  // WithLock as for Install, in both cases.
  template <class TMake, class TWithLock>
  void Import(const TBytes& Data, TMake Make, TWithLock WithLock) {
    // Refused before anything is read when the item may not change.
    TScStorageItem::TChangeScope Change(Item_);
    auto Der = std::make_shared<const TBytes>(Data);
    std::shared_ptr<TValue> Value;
    try {
      Value = Make(Der);
    } catch (...) {
      Install(nullptr, Der, WithLock);
      throw;
    }
    Install(std::move(Value), std::move(Der), WithLock);
  }

  // Puts Value in place (null: the item is left not ready) with the DER it
  // came from, under the item's lock. The item's old data are dropped first
  // (a value still held by an item not marked ready too: what the item
  // links to it is undone all the same), then WithLock runs, still under
  // the lock with the value being put in place, for the state the item
  // keeps beside its value. The value replaced is freed after the lock is
  // let go.
  template <class TWithLock>
  void Install(std::shared_ptr<TValue> Value, std::shared_ptr<const TBytes> Der, TWithLock WithLock) {
    std::shared_ptr<TValue> Old;  // declared before the guard, so freed after it
    std::lock_guard<TCriticalSection> G(Item_.Lock());
    // An item of a read-only storage takes no value, one that holds none
    // (its load failed) included.
    TScStorageItem::TChangeScope Change(Item_);
    Old = Value_;
    Item_.SetReady(false);
    if (Value_) Item_.FreeData();
    WithLock(static_cast<const TValue*>(Value.get()));
    Der_ = std::move(Der);
    Value_ = std::move(Value);
    if (Value_) Item_.MarkReady();
  }

  // The item made ready (TScStorageItem::CheckReady: its list may load
  // it), then its current value; seObjNotReady when another thread dropped
  // it in between.
  std::shared_ptr<TValue> Current() {
    Item_.CheckReady();
    std::lock_guard<TCriticalSection> G(Item_.Lock());
    if (!Value_)
      throw EScError::CreateFmt(ScErrorMessage(seObjNotReady), {Item_.ClassName()}, seObjNotReady);
    return Value_;
  }

  // The current value as it is, null when not ready, and the DER; no load.
  void Peek(std::shared_ptr<TValue>& Value, std::shared_ptr<const TBytes>* Der = nullptr) const {
    std::lock_guard<TCriticalSection> G(Item_.Lock());
    Value = Value_;
    if (Der) *Der = Der_;
  }

  // The DER last imported, kept when its value was dropped; empty when none.
  void GetRawData(TBytes& Data) const {
    std::shared_ptr<TValue> V;
    std::shared_ptr<const TBytes> Der;
    Peek(V, &Der);
    if (Der)
      Data = *Der;
    else
      Data.clear();
  }

  // Lets go of the value, keeping the DER. Before runs first, under the
  // item's lock, with the value (null when there is none): for what the
  // item unlinks from a value that readers may hold on. The value is freed
  // after that lock when this was its last holder.
  template <class TBefore>
  void Drop(TBefore Before) {
    std::shared_ptr<TValue> Old;  // declared before the guard, so freed after it
    std::lock_guard<TCriticalSection> G(Item_.Lock());
    Before(Value_.get());
    Old = std::move(Value_);
  }

 private:
  TScStorageItem& Item_;
  std::shared_ptr<TValue> Value_;      // null while not ready
  std::shared_ptr<const TBytes> Der_;  // the last DER imported; outlives its value
};

}  // namespace ax
