/*
 * Keeps items and the collection that owns them in step. Joining and leaving go through InsertItem
 * and RemoveItem, which set the list, the item's back pointer and its ID together. Notify reports
 * single items, while Update reports a finished change and is held back while FUpdateCount is
 * above zero. Deleting an item is enough to unlink it, and the loops that empty a collection rely
 * on that.
 */
#include "ovry/rtl/Collection.h"

#include <algorithm>
#include <memory>

#include "ovry/rtl/Exception.h"
#include "ovry/rtl/RTLConsts.h"
#include "ovry/rtl/TryFinally.h"

namespace ovry {

// --- TCollectionItem

TCollectionItem::TCollectionItem(TCollection* ACollection) {
  if (ACollection != nullptr) {
    ACollection->InsertItem(this);
  }
}

TCollectionItem::~TCollectionItem() {
  if (FCollection != nullptr) {
    FCollection->RemoveItem(this);
  }
}

void TCollectionItem::SetCollection(TCollection* ACollection) {
  if (ACollection == FCollection) {
    return;
  }
  if (FCollection != nullptr) {
    // Sent while the item still has its collection, index and ID. RemoveItem then resets the ID to
    // -1, so a moved item gets a new one from the next collection.
    FCollection->Notify(this, TCollectionNotification::cnExtracting);
    FCollection->RemoveItem(this);
  }
  if (ACollection != nullptr) {
    ACollection->InsertItem(this);
    ACollection->Notify(this, TCollectionNotification::cnAdded);
    ACollection->Changed();
  }
}

int32_t TCollectionItem::Index() const {
  if (FCollection == nullptr) {
    return -1;
  }
  const auto& items = FCollection->FItems;
  return static_cast<int32_t>(std::find(items.begin(), items.end(), this) - items.begin());
}

void TCollectionItem::SetIndex(int32_t AIndex) {
  if (FCollection == nullptr) {
    return;
  }
  FCollection->CheckIndex(AIndex, FCollection->Count());
  const int32_t current = Index();
  if (current == AIndex) {
    return;
  }
  auto& items = FCollection->FItems;
  const auto from = items.begin() + current;
  const auto to = items.begin() + AIndex;
  // Rotating shifts the items in between by one place and keeps their order. With A B C D, moving
  // 1 to 3 gives A C D B, and moving 3 to 1 gives A D B C.
  if (current < AIndex) {
    std::rotate(from, from + 1, to + 1);
  } else {
    std::rotate(to, from, from + 1);
  }
  Changed(/*AAllItems=*/true);
}

std::string TCollectionItem::GetDisplayName() const { return ClassName(); }

void TCollectionItem::Changed(bool AAllItems) {
  if (FCollection != nullptr && FCollection->FUpdateCount == 0) {
    FCollection->Update(AAllItems ? nullptr : this);
  }
}

// --- TCollection

TCollection::TCollection(const TCollectionItemClass* AItemClass) : FItemClass(AItemClass) {}

TCollection::~TCollection() {
  FDestroying = true;
  // Each item's destructor calls RemoveItem, which shrinks FItems and so ends the loop.
  // FDestroying keeps these removals from calling Update, and no cnDeleting is sent.
  while (!FItems.empty()) {
    delete FItems.back();
  }
}

// ALimit is exclusive. Insert passes Count() + 1, so with 3 items position 3, the end, is still
// accepted.
void TCollection::CheckIndex(int32_t AIndex, int32_t ALimit) const {
  if (AIndex < 0 || AIndex >= ALimit) {
    throw EListError(LoadResFormat(SListIndexError, {AIndex}));
  }
}

TCollectionItem* TCollection::Items(int32_t AIndex) const {
  CheckIndex(AIndex, Count());
  return FItems[static_cast<size_t>(AIndex)];
}

void TCollection::SetItems(int32_t AIndex, TCollectionItem* AValue) { Items(AIndex)->Assign(AValue); }

TCollectionItem* TCollection::Add() {
  std::unique_ptr<TCollectionItem> item = FItemClass != nullptr ? FItemClass->Create(this) : nullptr;
  if (!item) {
    const std::string name = FItemClass != nullptr ? FItemClass->ClassName() : std::string("nil");
    throw EListError(LoadResFormat(SItemClassNotCreatable, {name}));
  }
  TCollectionItem* added = item.release();  // the item joined this collection, which owns it now
  // Waits until the constructor has finished, so that a handler sees the item's full class.
  Notify(added, TCollectionNotification::cnAdded);
  Changed();
  return added;
}

TCollectionItem* TCollection::Insert(int32_t AIndex) {
  CheckIndex(AIndex, Count() + 1);
  TCollectionItem* item = Add();
  // Outside an update this calls Update a second time, after the one in Add, unless AIndex is
  // already the last place.
  item->SetIndex(AIndex);
  return item;
}

void TCollection::Delete(int32_t AIndex) {
  TCollectionItem* item = Items(AIndex);
  Notify(item, TCollectionNotification::cnDeleting);
  delete item;
}

void TCollection::Clear() {
  if (FItems.empty()) {
    return;
  }
  BeginUpdate();
  TryFinally(
      [this] {
        while (!FItems.empty()) {
          Notify(FItems.back(), TCollectionNotification::cnDeleting);
          delete FItems.back();
        }
      },
      [this] { EndUpdate(); });
}

TCollectionItem* TCollection::FindItemID(int32_t AID) const {
  const auto it = std::find_if(FItems.begin(), FItems.end(), [AID](const TCollectionItem* AItem) { return AItem->FID == AID; });
  return it == FItems.end() ? nullptr : *it;
}

void TCollection::BeginUpdate() { ++FUpdateCount; }

void TCollection::EndUpdate() {
  // An EndUpdate without its BeginUpdate is ignored, so the count cannot go below zero.
  if (FUpdateCount == 0) {
    return;
  }
  --FUpdateCount;
  Changed();
}

void TCollection::Assign(TPersistent* ASource) {
  auto* source = dynamic_cast<TCollection*>(ASource);
  if (source == nullptr) {
    TPersistent::Assign(ASource);
    return;
  }
  if (source == this) {
    return;
  }
  // Encloses the bracket inside Clear: starting from 0 the count goes 1, 2, 1, 0, and Update waits
  // until the last item is copied.
  BeginUpdate();
  TryFinally(
      [&] {
        Clear();
        for (TCollectionItem* item : source->FItems) {
          Add()->Assign(item);
        }
      },
      [this] { EndUpdate(); });
}

void TCollection::Update(TCollectionItem* /*AItem*/) {}

void TCollection::Notify(TCollectionItem* /*AItem*/, TCollectionNotification /*AAction*/) {}

void TCollection::InsertItem(TCollectionItem* AItem) {
  FItems.push_back(AItem);
  AItem->FCollection = this;
  // IDs count up and are not reused: after 0, 1, 2 and the deletion of 1, the next item gets 3.
  AItem->FID = FNextID++;
}

void TCollection::RemoveItem(TCollectionItem* AItem) {
  if (const auto it = std::find(FItems.begin(), FItems.end(), AItem); it != FItems.end()) {
    FItems.erase(it);
  }
  AItem->FCollection = nullptr;
  AItem->FID = -1;
  if (!FDestroying) {
    Changed();
  }
}

void TCollection::Changed() {
  if (FUpdateCount == 0) {
    Update(nullptr);
  }
}

}  // namespace ovry
