#include "ovry/servers/OvCommandHandlers.h"

#include <exception>

#include "ovry/iohandlers/OvIOHandler.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvGlobal.h"
#include "ovry/platform/OvTextEncoding.h"
#include "ovry/rtl/Exception.h"
#include "ovry/rtl/RTLConsts.h"
#include "ovry/rtl/ResourceString.h"
#include "ovry/rtl/TryFinally.h"
#include "ovry/tcp/OvReplyRFC.h"
#include "ovry/tcp/OvTCPConnection.h"
#include "ovry/threads/OvContext.h"

namespace ovry {

namespace {

// A delimiter as UTF-8 text. Every handler builds its command prefix from it for every line, so
// the usual ASCII delimiter skips the encoder.
std::string CharText(char16_t AChar) {
  // Below 0x80 the UTF-8 form is the same single byte, so a blank gives one byte; U+00A7, for
  // example, needs the encoder and gives the two bytes C2 A7.
  if (AChar < 0x80) {
    return std::string(1, static_cast<char>(AChar));
  }
  const TOvBytes bytes = OvryTextEncoding_UTF8()->GetBytes(std::u16string_view(&AChar, 1));
  return std::string(bytes.begin(), bytes.end());
}

const TOvReplyClass* RFCReplyClass() { return TOvReplyClass::Of<TOvReplyRFC>(); }

}  // namespace

// --- TOvCommandHandler

TOvCommandHandler::TOvCommandHandler(TCollection* ACollection) : TCollectionItem(ACollection) {
  TOvCommandHandlers* handlers = Handlers();
  TOvReplies* replyTexts = nullptr;
  FReplyClass = RFCReplyClass();
  if (handlers != nullptr) {
    // Read once, at creation: changing the table's default later affects only handlers added after
    // that.
    FParseParams = handlers->ParseParamsDefault();
    replyTexts = handlers->ReplyTexts();
    if (handlers->ReplyClass() != nullptr) {
      FReplyClass = handlers->ReplyClass();
    }
  }
  FNormalReply = CreateReply(FReplyClass, replyTexts);
  FExceptionReply = CreateReply(FReplyClass, replyTexts);
  // Only RFC-style replies start out with a code. With another reply class, NormalReply needs a
  // code of its own before the handler can run, because DoCommand checks for one before it calls
  // OnCommand.
  if (FReplyClass->InheritsFrom(RFCReplyClass())) {
    FNormalReply->SetCode("200");
  }
}

TOvCommandHandler::~TOvCommandHandler() = default;

TOvCommandHandlers* TOvCommandHandler::Handlers() const { return dynamic_cast<TOvCommandHandlers*>(Collection()); }

std::string TOvCommandHandler::Name() const {
  // The flag, not an empty FName, marks the name as unset, so a name set to the empty string stays
  // empty.
  return FNameSet ? FName : ClassName() + std::to_string(ID());
}

void TOvCommandHandler::SetName(const std::string& AValue) {
  FName = AValue;
  FNameSet = true;
}

bool TOvCommandHandler::NameIs(const std::string& ACommand) const { return TextIsSame(ACommand, Name()); }

std::string TOvCommandHandler::GetDisplayName() const { return FCommand.empty() ? Name() : FCommand; }

// With the command "Help" and a blank as delimiter, "help" matches as a whole and leaves no
// parameters, "HELP me" matches the prefix "Help " and leaves "me", and "Helpme" does not match.
// With the zero delimiter "Helpme" matches too and leaves "me", so such a handler can take lines
// meant for a longer command further down the table.
bool TOvCommandHandler::Check(const std::string& AData, TOvContext* AContext) {
  std::string unparsed;
  bool accepted = TextIsSame(AData, FCommand);
  if (!accepted) {
    const std::string prefix = FCmdDelimiter != 0 ? FCommand + CharText(FCmdDelimiter) : FCommand;
    accepted = TextStartsWith(AData, prefix);
    if (accepted) {
      unparsed = AData.substr(prefix.size());
    }
  }
  if (accepted) {
    DoCommand(AData, AContext, unparsed);
  }
  return accepted;
}

void TOvCommandHandler::DoParseParams(const std::string& AUnparsedParams, TStrings* AParams) {
  AParams->Clear();
  // With a comma as delimiter, "a, b,,c" gives "a", "b" and "c". A blank needs no trimming, since
  // the split already removes it.
  SplitDelimitedString(AUnparsedParams, *AParams, /*ATrim=*/FParamDelimiter != u' ', CharText(FParamDelimiter),
                       /*AIncludeEmpty=*/false);
}

void TOvCommandHandler::DoCommand(const std::string& AData, TOvContext* AContext, const std::string& AUnparsedParams) {
  TOvCommand command(this);
  command.FRawLine = AData;
  command.FContext = AContext;
  command.FUnparsedParams = AUnparsedParams;
  TOvCommandHandlers* handlers = Handlers();
  const auto disconnectIfAsked = [&] {
    if (command.Disconnect() && AContext != nullptr && AContext->Connection() != nullptr) {
      AContext->Connection()->Disconnect();
    }
  };
  TryFinally(
      [&] {
        if (FParseParams) {
          DoParseParams(AUnparsedParams, command.Params());
        }
        command.SetPerformReply(handlers == nullptr || handlers->PerformReplies());
        try {
          if (!command.Reply()->ReplyExists() && FNormalReply->ReplyExists()) {
            command.SetReply(FNormalReply.get());
          }
          Assert(command.Reply()->ReplyExists(),
                 [this] { return "The command handler " + Name() + " has no normal reply code"; });
          command.DoCommand();
          if (!command.Reply()->ReplyExists()) {
            command.SetReply(FNormalReply.get());
          }
          command.Reply()->UpdateText();
        } catch (const std::exception&) {
          command.Reply()->Clear();
          if (!command.PerformReply()) {
            throw;
          }
          if (FExceptionReply->ReplyExists()) {
            command.SetReply(FExceptionReply.get());
          } else if (handlers != nullptr && handlers->ExceptionReply() != nullptr) {
            command.SetReply(handlers->ExceptionReply());
          }
          if (!command.Reply()->ReplyExists()) {
            throw;
          }
          command.Reply()->Text()->SetText(ExceptionMessage(std::current_exception()));
          command.SendReply();
        }
        if (command.PerformReply()) {
          command.SendReply();
        }
        if (command.Response()->Count() > 0 || command.SendEmptyResponse()) {
          AContext->Connection()->WriteRFCStrings(command.Response());
        } else if (FResponse->Count() > 0) {
          AContext->Connection()->WriteRFCStrings(FResponse.get());
        }
      },
      disconnectIfAsked);
}

void TOvCommandHandler::Assign(TPersistent* ASource) {
  auto* source = dynamic_cast<TOvCommandHandler*>(ASource);
  if (source == nullptr) {
    TCollectionItem::Assign(ASource);
    return;
  }
  // FReplyClass is not copied: the replies of this handler were created with its own class and
  // only take over the contents of the source's replies. FData is copied as a bare pointer, so
  // both handlers then refer to the same object.
  FCmdDelimiter = source->FCmdDelimiter;
  FCommand = source->FCommand;
  FData = source->FData;
  FDescription->Assign(source->FDescription.get());
  FDisconnect = source->FDisconnect;
  FEnabled = source->FEnabled;
  FExceptionReply->Assign(source->FExceptionReply.get());
  FHelpSuperScript = source->FHelpSuperScript;
  FHelpVisible = source->FHelpVisible;
  FName = source->FName;
  FNameSet = source->FNameSet;
  FNormalReply->Assign(source->FNormalReply.get());
  FParamDelimiter = source->FParamDelimiter;
  FParseParams = source->FParseParams;
  FResponse->Assign(source->FResponse.get());
  FTag = source->FTag;
  OnCommand = source->OnCommand;
}

// --- TOvCommandHandlers

TOvCommandHandlers::TOvCommandHandlers(TOvComponent* ABase, const TOvReplyClass* AReplyClass, TOvReplies* AReplyTexts,
                                       TOvReply* AExceptionReply, const TOvCommandHandlerClass* AHandlerClass)
    : TOwnedCollection(ABase, AHandlerClass != nullptr ? AHandlerClass : TOvCommandHandlerClass::Of<TOvCommandHandler>()),
      FBase(ABase),
      FExceptionReply(AExceptionReply),
      FReplyClass(AReplyClass),
      FReplyTexts(AReplyTexts) {
  // Add and Items cast to TOvCommandHandler without a check and rely on this test.
  if (!ItemClass()->InheritsFrom(TOvCommandHandlerClass::Of<TOvCommandHandler>())) {
    throw EOvException(LoadResFormat(SItemClassNotCreatable, {ItemClass()->ClassName()}));
  }
}

// The handlers ask for their collection while they are destroyed.
TOvCommandHandlers::~TOvCommandHandlers() { Clear(); }

TOvCommandHandler* TOvCommandHandlers::Add() { return static_cast<TOvCommandHandler*>(TOwnedCollection::Add()); }

TOvCommandHandler* TOvCommandHandlers::Items(int32_t AIndex) const {
  return static_cast<TOvCommandHandler*>(TOwnedCollection::Items(AIndex));
}

bool TOvCommandHandlers::HandleCommand(TOvContext* AContext, std::string& VCommand) {
  // Taken before the event runs, so handlers added during the call are not offered this line.
  const int32_t count = Count();
  bool handled = false;
  TryFinally(
      [&] {
        if (OnBeforeCommandHandler) {
          OnBeforeCommandHandler(this, VCommand, AContext);
        }
        // An event may have removed handlers: never look past the end.
        for (int32_t i = 0; i < count && i < Count() && !handled; ++i) {
          TOvCommandHandler* handler = Items(i);
          // A disabled handler is passed over, so the line can still match a later handler with
          // the same command word.
          handled = handler->Enabled() && handler->Check(VCommand, AContext);
        }
      },
      [&] {
        if (OnAfterCommandHandler) {
          OnAfterCommandHandler(this, AContext);
        }
      });
  return handled;
}

void TOvCommandHandlers::DoOnCommandHandlersException(const std::string& ACommand, TOvContext* AContext) {
  if (OnCommandHandlersException) {
    OnCommandHandlersException(ACommand, AContext);
  }
}

// --- TOvCommand

TOvCommand::TOvCommand(TOvCommandHandler* AOwner)
    : FCommandHandler(AOwner), FDisconnect(AOwner->Disconnect()) {
  TOvCommandHandlers* handlers = AOwner->Handlers();
  FReply = CreateReply(AOwner->ReplyClass(), handlers != nullptr ? handlers->ReplyTexts() : nullptr);
}

TOvCommand::~TOvCommand() = default;

// Without an OnCommand the handler still answers, with its normal reply and fixed response lines;
// the built-in help command works this way.
void TOvCommand::DoCommand() {
  if (FCommandHandler->OnCommand) {
    FCommandHandler->OnCommand(this);
  }
}

void TOvCommand::SendReply() {
  // Cleared before the write, so that if the write fails inside OnCommand, DoCommand passes the
  // exception on and does not try another reply on the same connection.
  FPerformReply = false;
  FReply->UpdateText();
  FContext->Connection()->IOHandler()->Write(FReply->FormattedReply(), /*AWriteLinesCount=*/false, nullptr);
}

}  // namespace ovry
