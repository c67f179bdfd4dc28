// Collections: items made through the item class, ownership, indexes, IDs, update hooks, Assign.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ovry/rtl/Collection.h"
#include "ovry/rtl/Exception.h"

namespace ovry {
namespace {

// Counts destroyed TNamedItem objects across all tests in the program, so a test that checks it
// sets it to 0 first.
int GDestroyed = 0;

class TNamedItem : public TCollectionItem {
public:
  explicit TNamedItem(TCollection* ACollection) : TCollectionItem(ACollection) {}
  ~TNamedItem() override { ++GDestroyed; }

  std::string FName;

  // Copies the name only from another TNamedItem. For a different class or null the cast gives
  // null and the base version decides; for an unrelated component it raises EConvertError.
  void Assign(TPersistent* ASource) override {
    if (auto* source = dynamic_cast<TNamedItem*>(ASource)) {
      FName = source->FName;
      Changed(false);
      return;
    }
    TCollectionItem::Assign(ASource);
  }

  // Tells the collection about the change. Writing FName directly, as several tests do while
  // setting up, leaves the hooks silent.
  void Rename(const std::string& AName) {
    FName = AName;
    Changed(false);
  }

protected:
  // Without a name the base supplies the text, here the class name. That is why a fresh item is
  // logged as "added TNamedItem".
  std::string GetDisplayName() const override { return FName.empty() ? TCollectionItem::GetDisplayName() : FName; }
};

// Cannot be instantiated because Work is pure, which lets a test give a collection an item class
// that creates nothing.
class TAbstractItem : public TCollectionItem {
public:
  using TCollectionItem::TCollectionItem;
  virtual void Work() = 0;
};

// Records what the hooks hear.
class TWatchedCollection : public TOwnedCollection {
public:
  explicit TWatchedCollection(TPersistent* AOwner = nullptr)
      : TOwnedCollection(AOwner, TCollectionItemClass::Of<TNamedItem>()) {}

  std::vector<std::string> FEvents;

  // The unchecked cast relies on the constructor having fixed the item class to TNamedItem. A bad
  // index raises in Items before the cast.
  TNamedItem* Named(int32_t AIndex) const { return static_cast<TNamedItem*>(Items(AIndex)); }

protected:
  void Update(TCollectionItem* AItem) override {
    // A null item stands for a change to the collection as a whole, such as an add or delete;
    // otherwise one item changed.
    FEvents.push_back(AItem != nullptr ? "update " + AItem->DisplayName() : "update all");
  }
  void Notify(TCollectionItem* AItem, TCollectionNotification AAction) override {
    // Indexed by the numeric value of the action, so the order here must match the order of
    // TCollectionNotification.
    static const char* const names[] = {"added", "extracting", "deleting"};
    FEvents.push_back(std::string(names[static_cast<int>(AAction)]) + " " + AItem->DisplayName());
  }
};

std::vector<std::string> Names(const TWatchedCollection& ACollection) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < ACollection.Count(); ++i) {
    names.push_back(ACollection.Named(i)->FName);
  }
  return names;
}

TEST(Collection, AddCreatesItemsOfTheItemClassWithUniqueIDs) {
  TWatchedCollection collection;
  TCollectionItem* first = collection.Add();
  ASSERT_NE(dynamic_cast<TNamedItem*>(first), nullptr);
  EXPECT_EQ(first->Collection(), &collection);
  EXPECT_EQ(first->ClassName(), "TNamedItem");
  TCollectionItem* second = collection.Add();
  collection.Delete(0);
  TCollectionItem* third = collection.Add();
  // Numbering starts at 0: the deleted first item had ID 0, the second keeps 1 although its index
  // drops to 0, and the third gets 2.
  EXPECT_EQ(second->ID(), 1);
  EXPECT_EQ(third->ID(), 2);  // IDs are never reused
  EXPECT_EQ(collection.FindItemID(2), third);
  EXPECT_EQ(collection.FindItemID(0), nullptr);
  EXPECT_EQ(second->Index(), 0);
  EXPECT_EQ(third->Index(), 1);
}

TEST(Collection, IndexesMoveItemsAndBadIndexesRaise) {
  TWatchedCollection collection;
  for (const char* name : {"a", "b", "c"}) {
    static_cast<TNamedItem*>(collection.Add())->FName = name;
  }
  // The index is the item's final position: moving "a" from 0 to 2 shifts "b" and "c" down by one.
  collection.Named(0)->SetIndex(2);
  EXPECT_EQ(Names(collection), (std::vector<std::string>{"b", "c", "a"}));
  static_cast<TNamedItem*>(collection.Insert(0))->FName = "z";
  EXPECT_EQ(Names(collection), (std::vector<std::string>{"z", "b", "c", "a"}));

  EXPECT_THROW(collection.Items(4), EListError);
  EXPECT_THROW(collection.Items(-1), EListError);
  EXPECT_THROW(collection.Delete(4), EListError);
  // With four items the last valid index is 3, so 4 is refused for a move as it is for a lookup or
  // delete.
  EXPECT_THROW(collection.Named(0)->SetIndex(4), EListError);
  EXPECT_THROW(collection.Insert(5), EListError);
  EXPECT_EQ(collection.Count(), 4);  // a refused Insert creates nothing
  try {
    collection.Items(9);
  } catch (const EListError& E) {
    EXPECT_EQ(E.Message(), "List index out of bounds (9)");
  }
}

TEST(Collection, OwnsItemsAndFreesEachOnce) {
  GDestroyed = 0;
  {
    TWatchedCollection collection;
    collection.Add();
    collection.Add();
    TCollectionItem* doomed = collection.Add();
    delete doomed;  // an item destroyed elsewhere leaves its collection
    EXPECT_EQ(collection.Count(), 2);
    EXPECT_EQ(GDestroyed, 1);

    // Taken out, an item belongs to its taker; moved in, to the new collection.
    std::unique_ptr<TCollectionItem> taken(collection.Items(0));
    // Until this call both the collection and the unique_ptr would free the item; detaching it
    // leaves one owner.
    taken->SetCollection(nullptr);
    EXPECT_EQ(collection.Count(), 1);
    EXPECT_EQ(taken->Index(), -1);
    TWatchedCollection other;
    // Index 0 is now the second item created, since the first has been taken out. The move
    // destroys nothing, so the count stays at 1.
    collection.Items(0)->SetCollection(&other);
    EXPECT_EQ(collection.Count(), 0);
    EXPECT_EQ(other.Count(), 1);
    EXPECT_EQ(GDestroyed, 1);
  }
  // Three items were made: one was deleted by hand, one freed by taken and one by other. A fourth
  // count would mean a double free.
  EXPECT_EQ(GDestroyed, 3);

  GDestroyed = 0;
  TWatchedCollection collection;
  collection.Add();
  collection.Add();
  collection.Clear();
  EXPECT_EQ(collection.Count(), 0);
  EXPECT_EQ(GDestroyed, 2);
}

TEST(Collection, HooksHearAddsChangesDeletesAndOneUpdatePerBracket) {
  TWatchedCollection collection;
  auto* item = static_cast<TNamedItem*>(collection.Add());
  item->Rename("x");
  collection.Delete(0);
  // The item is added before it has a name, and "deleting x" shows that the name is still readable
  // when the delete is announced.
  EXPECT_EQ(collection.FEvents,
            (std::vector<std::string>{"added TNamedItem", "update all", "update x", "deleting x", "update all"}));

  collection.FEvents.clear();
  collection.BeginUpdate();
  collection.BeginUpdate();
  // Add is announced at once even inside the bracket, but the update that Rename would cause is
  // held back.
  static_cast<TNamedItem*>(collection.Add())->Rename("y");
  collection.Add();
  collection.EndUpdate();
  // Only the outermost EndUpdate reports, and it reports the whole collection once for the two
  // adds and the rename.
  collection.EndUpdate();
  EXPECT_EQ(collection.FEvents, (std::vector<std::string>{"added TNamedItem", "added TNamedItem", "update all"}));

  collection.FEvents.clear();
  TWatchedCollection other;
  // Both sides hear of a move: the old collection an extraction, not a deletion, and the new one
  // an add, each followed by its own update.
  collection.Items(0)->SetCollection(&other);
  EXPECT_EQ(collection.FEvents, (std::vector<std::string>{"extracting y", "update all"}));
  EXPECT_EQ(other.FEvents, (std::vector<std::string>{"added y", "update all"}));
}

TEST(Collection, AssignCopiesItemsThroughTheirAssign) {
  TComponent owner;
  TWatchedCollection source(&owner);
  EXPECT_EQ(source.Owner(), &owner);
  for (const char* name : {"one", "two"}) {
    static_cast<TNamedItem*>(source.Add())->FName = name;
  }
  TWatchedCollection copy;
  // Gives the target an item of its own, so the name check below shows that Assign replaces the
  // contents and does not append.
  copy.Add();
  copy.FEvents.clear();
  copy.Assign(&source);
  EXPECT_EQ(Names(copy), (std::vector<std::string>{"one", "two"}));
  EXPECT_NE(copy.Items(0), source.Items(0));
  EXPECT_EQ(copy.FEvents.back(), "update all");
  // Each copied item calls Changed in its own Assign, yet all of it is gathered into a single
  // update.
  EXPECT_EQ(std::count(copy.FEvents.begin(), copy.FEvents.end(), "update all"), 1);

  // Self-assignment must keep both items; clearing the target first would also empty the source.
  copy.Assign(&copy);
  EXPECT_EQ(copy.Count(), 2);
  EXPECT_THROW(copy.Assign(&owner), EConvertError);
  EXPECT_THROW(copy.Items(0)->Assign(&owner), EConvertError);
}

TEST(Collection, AnAbstractItemClassCannotAdd) {
  TCollection collection(TCollectionItemClass::Of<TAbstractItem>());
  try {
    // The item class yields no object here, so Add raises with the class name, and the count stays
    // at 0.
    collection.Add();
    FAIL() << "an abstract item class must not create items";
  } catch (const EListError& E) {
    EXPECT_EQ(E.Message(), "Cannot create a collection item of class TAbstractItem");
  }
  EXPECT_EQ(collection.Count(), 0);
}

TEST(CollectionItem, StandsAloneWithoutACollection) {
  TNamedItem alone(nullptr);
  EXPECT_EQ(alone.Collection(), nullptr);
  EXPECT_EQ(alone.Index(), -1);
  EXPECT_EQ(alone.ID(), -1);
  alone.SetIndex(3);  // nothing to move within
  // Changed has no collection to inform here, and the item must accept that.
  alone.Rename("solo");
  EXPECT_EQ(alone.DisplayName(), "solo");
}

}  // namespace
}  // namespace ovry
