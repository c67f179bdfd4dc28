#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ovry/rtl/ClassRef.h"
#include "ovry/rtl/Component.h"

namespace ovry {

class TCollection;

// One item of a TCollection: it knows its collection, its position there and a unique ID.
// An item created with a collection joins it at once and is owned by it from then on; an item
// created without one (or taken out with SetCollection(nullptr)) belongs to its creator.
// Destroying an item takes it out of its collection. An item class's constructor passes its
// collection on to this one. The collection's Notify and Update hear of items made by Add or
// Insert and of items moved in with SetCollection, once they are fully built; an item built
// directly with a collection joins it silently.
class TCollectionItem : public TPersistent {
public:
  explicit TCollectionItem(TCollection* ACollection = nullptr);
  ~TCollectionItem() override;
  TCollectionItem(const TCollectionItem&) = delete;
  TCollectionItem& operator=(const TCollectionItem&) = delete;

  TCollection* Collection() const { return FCollection; }
  // Moves the item to ACollection (which then owns it), or out of any collection (nullptr: the
  // caller owns it now).
  void SetCollection(TCollection* ACollection);
  // Unique within the collection for its lifetime; -1 while the item is in none.
  int32_t ID() const { return FID; }
  // The position in the collection, -1 while the item is in none.
  int32_t Index() const;
  // Moves the item within its collection; raises EListError for a position outside it.
  void SetIndex(int32_t AIndex);
  std::string DisplayName() const { return GetDisplayName(); }

protected:
  // The name shown for the item; the class name here.
  virtual std::string GetDisplayName() const;
  // Reports a change of this item (AAllItems: of something that concerns all items) to the
  // collection's Update, unless the collection is inside BeginUpdate/EndUpdate.
  void Changed(bool AAllItems);

private:
  friend class TCollection;

  TCollection* FCollection = nullptr;
  int32_t FID = -1;
};

// The class reference that collections create their items through.
using TCollectionItemClass = TClassRef<TCollectionItem, TCollection*>;

enum class TCollectionNotification { cnAdded, cnExtracting, cnDeleting };

// An owning, ordered collection of items of one class (ItemClass()); Add creates the new items
// through that class reference, so a descendant item class gets its own constructor. Indexes run
// from 0 to Count()-1; an index outside raises EListError. Not thread-safe.
//
// A descendant whose items use its own members while they are destroyed calls Clear() in its own
// destructor: the base destroys the remaining items after the descendant's part is gone.
class TCollection : public TPersistent {
public:
  explicit TCollection(const TCollectionItemClass* AItemClass);
  ~TCollection() override;
  TCollection(const TCollection&) = delete;
  TCollection& operator=(const TCollection&) = delete;

  const TCollectionItemClass* ItemClass() const { return FItemClass; }
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  TCollectionItem* Items(int32_t AIndex) const;
  // Copies AValue into the item at AIndex (the item's Assign).
  void SetItems(int32_t AIndex, TCollectionItem* AValue);

  // Creates a new item of ItemClass() at the end and returns it (owned by the collection). Raises
  // EListError when the class cannot be created (an abstract class).
  TCollectionItem* Add();
  // As Add, then moves the new item to AIndex (0..Count()).
  TCollectionItem* Insert(int32_t AIndex);
  // Destroys the item at AIndex.
  void Delete(int32_t AIndex);
  // Destroys every item, in one update.
  void Clear();
  // The item with ID AID, or null.
  TCollectionItem* FindItemID(int32_t AID) const;

  // Bracket many changes: Update runs once, at the last EndUpdate. Calls nest.
  void BeginUpdate();
  void EndUpdate();
  int32_t UpdateCount() const { return FUpdateCount; }

  // From another collection: replaces the items with new ones of this collection's ItemClass,
  // each copied from its counterpart with the item's Assign.
  void Assign(TPersistent* ASource) override;

protected:
  // Told after a change: AItem changed, or (null) the collection as a whole. Does nothing here.
  virtual void Update(TCollectionItem* AItem);
  // Told when an item was added (after its construction), is about to be taken out, or is about
  // to be destroyed by Delete or Clear. Does nothing here.
  virtual void Notify(TCollectionItem* AItem, TCollectionNotification AAction);

private:
  friend class TCollectionItem;

  void InsertItem(TCollectionItem* AItem);
  void RemoveItem(TCollectionItem* AItem);
  void Changed();
  void CheckIndex(int32_t AIndex, int32_t ALimit) const;

  const TCollectionItemClass* FItemClass;
  std::vector<TCollectionItem*> FItems;
  int32_t FNextID = 0;
  int32_t FUpdateCount = 0;
  bool FDestroying = false;
};

// A collection that belongs to an object (a component): Owner() names it. The owner is
// referenced, not owned; the owner normally owns the collection.
class TOwnedCollection : public TCollection {
public:
  TOwnedCollection(TPersistent* AOwner, const TCollectionItemClass* AItemClass)
      : TCollection(AItemClass), FOwner(AOwner) {}

  TPersistent* Owner() const { return FOwner; }

private:
  TPersistent* FOwner;
};

}  // namespace ovry
