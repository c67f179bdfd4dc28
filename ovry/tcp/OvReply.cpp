/*
 * Stores one code-and-text answer and the table that fills in missing texts. The setters build on
 * SetCode, which validates before it clears and stores, so a rejected code leaves the old reply
 * whole. Text has to be set after the code, because a code change empties it. UpdateText passes
 * the reply to its table, which copies the text of another entry with the same code. Creation goes
 * through a class reference checked to be a reply class, and the downcasts rely on that check.
 */
#include "ovry/tcp/OvReply.h"

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvGlobal.h"
#include "ovry/rtl/RTLConsts.h"

namespace ovry {

namespace {

bool IsReplyClass(const TOvReplyClass* AReplyClass) {
  // TOvReply itself passes here although it is abstract, so CreateReply also tests the created
  // item for null.
  return AReplyClass != nullptr && AReplyClass->InheritsFrom(TCollectionItemClass::Of<TOvReply>());
}

[[noreturn]] void RaiseNotAReplyClass(const TOvReplyClass* AReplyClass) {
  const std::string name = AReplyClass != nullptr ? AReplyClass->ClassName() : std::string("nil");
  throw EOvException(LoadResFormat(SItemClassNotCreatable, {name}));
}

}  // namespace

TOvReply::TOvReply(TCollection* ACollection) : TCollectionItem(ACollection) {}

TOvReply::TOvReply(TCollection* ACollection, TOvReplies* AReplyTexts)
    : TCollectionItem(ACollection), FReplyTexts(AReplyTexts) {}

void TOvReply::SetCode(const std::string& AValue) {
  if (AValue == FCode) {
    return;
  }
  if (!CheckIfCodeIsValid(AValue)) {
    throw EOvException(LoadResFormat(RSReplyInvalidCode, {AValue}));
  }
  // No reply has to be ignored in this search: the early return has shown that this reply's own
  // code differs from AValue. A stand-alone reply has no collection and skips the check. Find
  // returns null for an empty code, so several items may be without one.
  if (const auto* replies = dynamic_cast<const TOvReplies*>(Collection());
      replies != nullptr && replies->Find(AValue) != nullptr) {
    throw EOvException(LoadResFormat(RSReplyCodeAlreadyExists, {AValue}));
  }
  // Clear empties FCode too, so it must run before the new code is stored.
  Clear();
  FCode = AValue;
}

int32_t TOvReply::NumericCode() const { return OvryStrToInt(FCode, 0); }

std::string TOvReply::ErrorMessage() const {
  std::string text;
  for (int32_t i = 0; i < FText->Count(); ++i) {
    text += FText->Strings(i) + "\r\n";
  }
  return text;
}

void TOvReply::SetText(const TStrings* AValue) {
  FText->Clear();
  if (AValue != nullptr) {
    FText->AddStrings(*AValue);
  }
}

void TOvReply::Clear() {
  FText->Clear();
  FCode.clear();
}

bool TOvReply::CheckIfCodeIsValid(const std::string& /*ACode*/) const { return true; }

bool TOvReply::IsEndMarker(const std::string& /*ALine*/) const { return false; }

bool TOvReply::EndsReply(const TStrings& ALines) const {
  return ALines.Count() > 0 && IsEndMarker(ALines.Strings(ALines.Count() - 1));
}

bool TOvReply::ReplyExists() const { return !FCode.empty(); }

void TOvReply::SetReply(int32_t ACode, const std::string& AText) { SetReply(std::to_string(ACode), AText); }

void TOvReply::SetReply(const std::string& ACode, const std::string& AText) {
  SetCode(ACode);
  FText->SetText(AText);
}

void TOvReply::UpdateText() {
  if (FReplyTexts != nullptr) {
    FReplyTexts->UpdateText(this);
  }
}

TStrings* TOvReply::GetFormattedReplyStrings() {
  FFormattedReply->Clear();
  return FFormattedReply.get();
}

TStrings* TOvReply::GetFormattedReply() { return GetFormattedReplyStrings(); }

void TOvReply::AssignTo(TPersistent* ADest) {
  auto* dest = dynamic_cast<TOvReply*>(ADest);
  if (dest == nullptr) {
    TCollectionItem::AssignTo(ADest);
    return;
  }
  if (dest == this) {
    return;
  }
  // The code goes first since changing it clears the target's text. If the target's collection
  // already has that code, this raises and the target stays unchanged.
  dest->SetCode(FCode);
  dest->SetText(FText.get());
}

std::string TOvReply::GetDisplayName() const {
  if (FText->Count() == 0) {
    return FCode;
  }
  return FCode + " " + FText->Strings(0);
}

std::unique_ptr<TOvReply> CreateReply(const TOvReplyClass* AReplyClass, TOvReplies* AReplyTexts) {
  std::unique_ptr<TCollectionItem> item = IsReplyClass(AReplyClass) ? AReplyClass->Create(nullptr) : nullptr;
  if (item == nullptr) {
    RaiseNotAReplyClass(AReplyClass);
  }
  std::unique_ptr<TOvReply> reply(static_cast<TOvReply*>(item.release()));
  reply->SetReplyTexts(AReplyTexts);
  return reply;
}

TOvReplies::TOvReplies(TPersistent* AOwner, const TOvReplyClass* AReplyClass)
    : TOwnedCollection(AOwner, AReplyClass) {
  if (!IsReplyClass(AReplyClass)) {
    RaiseNotAReplyClass(AReplyClass);
  }
}

TOvReply* TOvReplies::Add() { return static_cast<TOvReply*>(TOwnedCollection::Add()); }

TOvReply* TOvReplies::Add(int32_t ACode, const std::string& AText) { return Add(std::to_string(ACode), AText); }

TOvReply* TOvReplies::Add(const std::string& ACode, const std::string& AText) {
  TOvReply* reply = Add();
  // The item is already in the collection, with an empty code, when SetReply runs; without the
  // cleanup a rejected code would leave that blank entry behind.
  try {
    reply->SetReply(ACode, AText);
  } catch (...) {
    delete reply;  // destroying an item takes it out of the collection
    throw;
  }
  return reply;
}

TOvReply* TOvReplies::Items(int32_t AIndex) const { return static_cast<TOvReply*>(TOwnedCollection::Items(AIndex)); }

TOvReply* TOvReplies::Find(const std::string& ACode, const TOvReply* AIgnore) const {
  if (ACode.empty()) {
    return nullptr;
  }
  for (int32_t i = 0; i < Count(); ++i) {
    TOvReply* reply = Items(i);
    if (reply != AIgnore && reply->Code() == ACode) {
      return reply;
    }
  }
  return nullptr;
}

void TOvReplies::UpdateText(TOvReply* AReply) const {
  if (AReply->Text()->Count() != 0) {
    return;
  }
  // AReply may itself be an item of this table. Unless ignored, it could find itself and copy its
  // own empty text.
  if (const TOvReply* known = Find(AReply->Code(), AReply); known != nullptr) {
    AReply->SetText(known->Text());
  }
}

}  // namespace ovry
