// The hub messages a hub client and server exchange: invocations, stream
// items, completions, cancellation, ping, close, the two handshake messages,
// and the two failures the protocol reader gives when arguments cannot be
// converted. Messages are plain objects owned by whoever made them.
//
// A variant holds an object when its type code is 0x4000 (varByRef) and the
// object sits in its pointer: Variant::FromByRef(0, Obj). Such objects belong
// to the message that owns its values.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/CRClasses.h"
#include "core/CRTypes.h"
#include "rtl/Classes.h"
#include "rtl/Variant.h"

namespace ax {

AX_EXCEPTION(HubException, Exception)

constexpr uint16_t kVarObject = 0x4000;
// The object a variant holds (type code 0x4000), or nullptr.
TObject* VariantObject(const Variant& V);
// Frees the object a variant holds, leaving it unassigned.
void FreeVariantObject(Variant& V);

class TScHubMessage : public TObject {
  AX_CLASS(TScHubMessage, TObject)
 public:
  virtual std::string ToString() const { return ClassName(); }
};

class TScHubInvocationMessage : public TScHubMessage {
  AX_CLASS(TScHubInvocationMessage, TScHubMessage)
 public:
  explicit TScHubInvocationMessage(std::string AInvocationId) : InvocationId(std::move(AInvocationId)) {}
  TStrValueStringList* Headers() const { return Headers_.get(); }
  // nullptr drops the headers; otherwise the message keeps its own copy.
  void SetHeaders(const TStrValueStringList* AHeaders);
  std::string InvocationId;

 private:
  std::unique_ptr<TStrValueStringList> Headers_;
};

class TScHubMethodInvocationMessage : public TScHubInvocationMessage {
  AX_CLASS(TScHubMethodInvocationMessage, TScHubInvocationMessage)
 public:
  // An empty Target raises ArgumentException "Target".
  TScHubMethodInvocationMessage(std::string AInvocationId, std::string ATarget, std::vector<Variant> AArguments,
                                bool AArgumentsAsArray, bool AOwnsArguments,
                                std::vector<std::string> AStreamIds = {});
  TScHubMethodInvocationMessage(std::string ATarget, std::vector<Variant> AArguments, bool AArgumentsAsArray,
                                bool AOwnsArguments)
      : TScHubMethodInvocationMessage({}, std::move(ATarget), std::move(AArguments), AArgumentsAsArray,
                                      AOwnsArguments) {}
  ~TScHubMethodInvocationMessage() override;
  std::string Target;
  std::vector<std::string> StreamIds;
  std::vector<Variant> Arguments;
  bool ArgumentsAsArray = false;
  bool OwnsArguments = false;

 protected:
  std::string Describe(const char* Kind) const;
};

class TScInvocationMessage : public TScHubMethodInvocationMessage {
  AX_CLASS(TScInvocationMessage, TScHubMethodInvocationMessage)
 public:
  using TScHubMethodInvocationMessage::TScHubMethodInvocationMessage;
  std::string ToString() const override { return Describe("InvocationMessage"); }
};

class TScStreamInvocationMessage : public TScHubMethodInvocationMessage {
  AX_CLASS(TScStreamInvocationMessage, TScHubMethodInvocationMessage)
 public:
  TScStreamInvocationMessage(std::string AInvocationId, std::string ATarget, std::vector<Variant> AArguments,
                             bool AOwnsArguments, std::vector<std::string> AStreamIds = {})
      : TScHubMethodInvocationMessage(std::move(AInvocationId), std::move(ATarget), std::move(AArguments), false,
                                      AOwnsArguments, std::move(AStreamIds)) {}
  std::string ToString() const override { return Describe("StreamInvocation"); }
};

class TScStreamItemMessage : public TScHubInvocationMessage {
  AX_CLASS(TScStreamItemMessage, TScHubInvocationMessage)
 public:
  TScStreamItemMessage(std::string AInvocationId, Variant AItem)
      : TScHubInvocationMessage(std::move(AInvocationId)), Item(std::move(AItem)) {}
  ~TScStreamItemMessage() override { FreeVariantObject(Item); }
  std::string ToString() const override;
  Variant Item;
};

class TScCompletionMessage : public TScHubInvocationMessage {
  AX_CLASS(TScCompletionMessage, TScHubInvocationMessage)
 public:
  // An error together with a result raises ArgumentException.
  TScCompletionMessage(std::string AInvocationId, std::string AError, Variant AResult, bool AHasResult);
  ~TScCompletionMessage() override { FreeVariantObject(Result); }
  static std::unique_ptr<TScCompletionMessage> WithError(const std::string& AInvocationId, const std::string& AError);
  static std::unique_ptr<TScCompletionMessage> WithResult(const std::string& AInvocationId, Variant AResult);
  static std::unique_ptr<TScCompletionMessage> Empty(const std::string& AInvocationId);
  std::string ToString() const override;
  std::string Error;
  bool HasResult = false;
  Variant Result;
};

class TScCancelInvocationMessage : public TScHubInvocationMessage {
  AX_CLASS(TScCancelInvocationMessage, TScHubInvocationMessage)
 public:
  using TScHubInvocationMessage::TScHubInvocationMessage;
};

class TScInvocationBindingFailureMessage : public TScHubInvocationMessage {
  AX_CLASS(TScInvocationBindingFailureMessage, TScHubInvocationMessage)
 public:
  TScInvocationBindingFailureMessage(std::string AInvocationId, std::string ATarget,
                                     std::unique_ptr<Exception> ABindingError)
      : TScHubInvocationMessage(std::move(AInvocationId)), BindingError(std::move(ABindingError)),
        Target(std::move(ATarget)) {}
  std::unique_ptr<Exception> BindingError;
  std::string Target;
};

class TScPingMessage : public TScHubMessage {
  AX_CLASS(TScPingMessage, TScHubMessage)
 public:
  // One shared ping message for the whole process.
  static TScPingMessage* Instance();
};

class TScCloseMessage : public TScHubMessage {
  AX_CLASS(TScCloseMessage, TScHubMessage)
 public:
  explicit TScCloseMessage(std::string AError = {}) : Error(std::move(AError)) {}
  std::string Error;
};

class TScStreamBindingFailureMessage : public TScHubMessage {
  AX_CLASS(TScStreamBindingFailureMessage, TScHubMessage)
 public:
  TScStreamBindingFailureMessage(std::string AInvocationId, std::unique_ptr<Exception> ABindingError)
      : BindingError(std::move(ABindingError)), InvocationId(std::move(AInvocationId)) {}
  std::unique_ptr<Exception> BindingError;
  std::string InvocationId;
};

class TScHandshakeRequestMessage : public TScHubMessage {
  AX_CLASS(TScHandshakeRequestMessage, TScHubMessage)
 public:
  TScHandshakeRequestMessage(std::string AProtocol, int32_t AVersion)
      : Protocol(std::move(AProtocol)), Version(AVersion) {}
  std::string Protocol;
  int32_t Version = 0;
};

class TScHandshakeResponseMessage : public TScHubMessage {
  AX_CLASS(TScHandshakeResponseMessage, TScHubMessage)
 public:
  TScHandshakeResponseMessage(int32_t AMinorVersion, std::string AError)
      : Error(std::move(AError)), MinorVersion(AMinorVersion) {}
  std::string Error;
  int32_t MinorVersion = 0;
};

// Three handlers called with (the caller, Arg); an exception a handler raises
// is discarded.
class TScInvocationCaller : public TPersistent {
  AX_CLASS(TScInvocationCaller, TPersistent)
 public:
  using THandler = TMethod<void(TObject*, void*)>;
  THandler Handler1, Handler2, Handler3;
  virtual void CallHandler1(void* Arg) { Call(Handler1, Arg); }
  virtual void CallHandler2(void* Arg) { Call(Handler2, Arg); }
  virtual void CallHandler3(void* Arg) { Call(Handler3, Arg); }

 protected:
  void AssignTo(TPersistent* Dest) const override;

 private:
  void Call(const THandler& H, void* Arg);
};

void InitHubMessages();
void DoneHubMessages();

}  // namespace ax
