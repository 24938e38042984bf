/*
 * Implements the hub messages' behaviour: objects held in variants are freed by the message that
 * owns them, header lists are copied into the message, and constructors reject invalid
 * combinations. ToString builds a one-line description of the fields, printing unassigned or null
 * values as <null>. One ping message is shared by the process; its lock is created by
 * InitHubMessages and destroyed by DoneHubMessages, and Instance works only between these two
 * calls. TScInvocationCaller copies its three handlers to another caller and calls them with
 * exceptions discarded.
 */
#include "security/web/ScHubMessages.h"

#include <mutex>

#include "rtl/SysUtils.h"
#include "rtl/Threads.h"

namespace ax {

namespace {
// A null lock also means the layer is not started, which Instance checks.
std::unique_ptr<TCriticalSection> gPingLock;
std::unique_ptr<TScPingMessage> gPing;

bool IsUnassignedOrNull(const Variant& V) { return V.IsEmpty() || V.IsNull(); }
}  // namespace

TObject* VariantObject(const Variant& V) {
  // Any other type code gives nullptr, so such values are never freed.
  return V.VarType() == kVarObject ? static_cast<TObject*>(V.VPointer()) : nullptr;
}

void FreeVariantObject(Variant& V) {
  if (TObject* O = VariantObject(V)) {
    // The variant is cleared before the delete, so it never holds a pointer to a freed object.
    V.Clear();
    delete O;  // the message owns the objects its values hold
  }
}

void TScHubInvocationMessage::SetHeaders(const TStrValueStringList* AHeaders) {
  if (!AHeaders) {
    Headers_.reset();
    return;
  }
  if (!Headers_) Headers_ = std::make_unique<TStrValueStringList>();
  // When AHeaders is this message's own list, clearing it would also empty the source, so the copy
  // is skipped.
  if (Headers_.get() == AHeaders) return;
  Headers_->Clear();
  Headers_->AddList(*AHeaders);
}

TScHubMethodInvocationMessage::TScHubMethodInvocationMessage(std::string AInvocationId, std::string ATarget,
                                                             std::vector<Variant> AArguments,
                                                             bool AArgumentsAsArray, bool AOwnsArguments,
                                                             std::vector<std::string> AStreamIds)
    : TScHubInvocationMessage(std::move(AInvocationId)),
      Target(std::move(ATarget)),
      StreamIds(std::move(AStreamIds)),
      Arguments(std::move(AArguments)),
      ArgumentsAsArray(AArgumentsAsArray),
      OwnsArguments(AOwnsArguments) {
  // The members are already moved in when this throws.
  if (Target.empty()) throw ArgumentException("Target");
}

TScHubMethodInvocationMessage::~TScHubMethodInvocationMessage() {
  // Without OwnsArguments, the objects in the arguments stay with whoever made them.
  if (OwnsArguments)
    for (auto& A : Arguments) FreeVariantObject(A);
}

std::string TScHubMethodInvocationMessage::Describe(const char* Kind) const {
  std::string Args, Ids;
  for (size_t I = 0; I < Arguments.size(); ++I) {
    if (I) Args += ", ";
    Args += IsUnassignedOrNull(Arguments[I]) ? std::string("<null>") : Arguments[I].AsString();
  }
  for (size_t I = 0; I < StreamIds.size(); ++I) {
    if (I) Ids += ", ";
    Ids += StreamIds[I];
  }
  // Example: id "1", target "Send", one null argument and no stream ids give InvocationMessage {
  // InvocationId: "1", Target: "Send", Arguments: [ <null> ], StreamIds: [  ] }.
  return Format("%s { InvocationId: \"%s\", Target: \"%s\", Arguments: [ %s ], StreamIds: [ %s ] }",
                {Kind, InvocationId, Target, Args, Ids});
}

std::string TScStreamItemMessage::ToString() const {
  return Format("StreamItem { InvocationId: \"%s\", Item: %s }",
                {InvocationId, IsUnassignedOrNull(Item) ? std::string("<null>") : Item.AsString()});
}

TScCompletionMessage::TScCompletionMessage(std::string AInvocationId, std::string AError, Variant AResult,
                                           bool AHasResult)
    : TScHubInvocationMessage(std::move(AInvocationId)),
      Error(std::move(AError)),
      HasResult(AHasResult),
      Result(std::move(AResult)) {
  if (!Error.empty() && HasResult) {
    // A destructor does not run for a constructor that throws, so the result's object is freed
    // here.
    FreeVariantObject(Result);
    throw ArgumentException("Expected either \"Error\" or \"Result\" to be provided, but not both");
  }
}

std::unique_ptr<TScCompletionMessage> TScCompletionMessage::WithError(const std::string& AInvocationId,
                                                                      const std::string& AError) {
  // Each factory passes a combination the constructor accepts: an error without a result, a result
  // alone, or neither.
  return std::make_unique<TScCompletionMessage>(AInvocationId, AError, Variant(), false);
}

std::unique_ptr<TScCompletionMessage> TScCompletionMessage::WithResult(const std::string& AInvocationId,
                                                                       Variant AResult) {
  return std::make_unique<TScCompletionMessage>(AInvocationId, std::string(), std::move(AResult), true);
}

std::unique_ptr<TScCompletionMessage> TScCompletionMessage::Empty(const std::string& AInvocationId) {
  return std::make_unique<TScCompletionMessage>(AInvocationId, std::string(), Variant(), false);
}

std::string TScCompletionMessage::ToString() const {
  std::string ResultPart;
  if (HasResult) ResultPart = ", Result: " + (IsUnassignedOrNull(Result) ? std::string("<null>") : Result.AsString());
  // Example: WithError("7", "boom") gives Completion { InvocationId: "7", Error: "boom" }. Without
  // an error it shows Error: <null>, unquoted.
  return Format("Completion { InvocationId: \"%s\", Error: %s%s }",
                {InvocationId, Error.empty() ? std::string("<null>") : "\"" + Error + "\"", ResultPart});
}

TScPingMessage* TScPingMessage::Instance() {
  if (!gPingLock) throw EInvalidOperation("The ScWeb layer is not started");
  std::lock_guard<TCriticalSection> G(*gPingLock);
  // Created on first use under the lock. The pointer stays valid until DoneHubMessages frees it.
  if (!gPing) gPing = std::make_unique<TScPingMessage>();
  return gPing.get();
}

void TScInvocationCaller::AssignTo(TPersistent* Dest) const {
  if (auto* D = dynamic_cast<TScInvocationCaller*>(Dest)) {
    D->Handler1 = Handler1;
    D->Handler2 = Handler2;
    D->Handler3 = Handler3;
    return;
  }
  // A destination that is not a TScInvocationCaller goes to the base class.
  TPersistent::AssignTo(Dest);
}

void TScInvocationCaller::Call(const THandler& H, void* Arg) {
  // An empty handler is skipped.
  if (!H) return;
  try {
    H(this, Arg);
  } catch (...) {
    // a handler's failure stays with the handler
  }
}

void InitHubMessages() { gPingLock = std::make_unique<TCriticalSection>(); }

void DoneHubMessages() {
  // The ping is freed before its lock, and a later Instance then throws.
  gPing.reset();
  gPingLock.reset();
}

}  // namespace ax
