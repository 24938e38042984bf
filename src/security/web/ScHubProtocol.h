// The text form of the hub protocol: messages framed by the record separator
// 0x1E, the handshake that opens a hub connection, and the JSON hub protocol
// that turns hub messages into JSON objects and back.
//
// Input is a byte buffer the caller fills with whatever has arrived; each
// successful parse takes one complete message (and its separator) off its
// front. Output goes to a stream.
#pragma once

#include <memory>
#include <vector>

#include "security/web/CRJSONReader.h"
#include "security/web/CRObjectDeserializer.h"
#include "security/web/ScHubMessages.h"

namespace ax {

class TStream;

constexpr uint8_t kRecordSeparator = 0x1E;

enum TScTransferFormat : uint8_t { tfBinary, tfText };
const char* TransferFormatToString(TScTransferFormat F);

class TScTextMessageParser {
 public:
  // The bytes before the first separator become Payload and are taken off
  // Input with the separator; without a separator Input stays as it is.
  static bool TryParseMessage(TBytes& Input, TBytes& Payload);
};

class TScTextMessageFormatter {
 public:
  static void WriteRecordSeparator(TStream& Stream);
};

class TScHandshakeProtocol {
 public:
  static void WriteRequestMessage(const TScHandshakeRequestMessage& Request, TStream& Output);
  static void WriteResponseMessage(const TScHandshakeResponseMessage& Response, TStream& Output);
  static bool TryParseRequestMessage(TBytes& Input, std::unique_ptr<TScHandshakeRequestMessage>& Request);
  static bool TryParseResponseMessage(TBytes& Input, std::unique_ptr<TScHandshakeResponseMessage>& Response);
};

// A parameter type: the variant type code the value is converted to, and for
// object values (0x4000) what makes the object.
struct TScHubType {
  uint16_t VarType = 0;
  TCustomObjectDeserializer::TFactory Factory;
};

// What the caller's hub methods expect.
class IScInvocationBinder {
 public:
  virtual ~IScInvocationBinder() = default;
  // False when the target is not known.
  virtual bool GetParameterTypes(const std::string& Target, std::vector<TScHubType>& ParameterTypes,
                                 bool& ArgumentsAsArray) = 0;
  virtual TScHubType GetReturnType(const std::string& InvocationId) = 0;
  virtual TScHubType GetStreamItemType(const std::string& InvocationId) = 0;
};

class TScHubProtocol : public TObject {
  AX_CLASS(TScHubProtocol, TObject)
 public:
  virtual std::string Name() const = 0;
  virtual int32_t Version() const = 0;
  virtual TScTransferFormat TransferFormat() const = 0;
  // One message off the front of Input; False when no complete message is
  // there, or when the message has a type this protocol does not know (it is
  // consumed).
  virtual bool TryParseMessage(TBytes& Input, IScInvocationBinder* Binder,
                               std::unique_ptr<TScHubMessage>& Message) = 0;
  // The message and its separator.
  virtual void WriteMessage(const TScHubMessage& Message, TStream& Stream) = 0;
  TBytes GetMessageBytes(const TScHubMessage& Message);
  virtual bool IsVersionSupported(int32_t AVersion) const = 0;
};

class TScJsonHubProtocol : public TScHubProtocol {
  AX_CLASS(TScJsonHubProtocol, TScHubProtocol)
 public:
  std::string Name() const override { return "json"; }
  int32_t Version() const override { return 1; }
  TScTransferFormat TransferFormat() const override { return tfText; }
  bool TryParseMessage(TBytes& Input, IScInvocationBinder* Binder,
                       std::unique_ptr<TScHubMessage>& Message) override;
  void WriteMessage(const TScHubMessage& Message, TStream& Stream) override;
  bool IsVersionSupported(int32_t AVersion) const override { return AVersion == 1; }

 private:
  std::unique_ptr<TScHubMessage> ParseMessage(const TBytes& Payload, IScInvocationBinder* Binder);
};

class TJsonUtils {
 public:
  // The next token; the end of the input raises InvalidDataException.
  static TCRJSONTag CheckRead(TCustomJSONReader& Reader);
  static std::string GetTokenString(TCRJSONTag Tag);
  static int32_t ReadAsInt32(TCustomJSONReader& Reader, const std::string& PropertyName);
  static std::string ReadAsString(TCustomJSONReader& Reader, const std::string& PropertyName);
};

}  // namespace ax
