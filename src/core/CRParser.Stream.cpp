// Stream input of TParser: the text is read in blocks of at most 64 KiB,
// converted to UTF-8 when the stream's encoding is another one, and only
// the blocks from the start of the current scan on are kept.
#include <algorithm>

#include "core/CRBuilder.h"
#include "core/CRParser.h"

namespace ax {

namespace {
constexpr int32_t kBlockSize = 65536;
constexpr int32_t kMaxWindow = 2147483646;
}  // namespace

TParser::TParser(TStream* Stream, int64_t Size, Encoding* Enc) {
  StoredBlocks_ = std::make_unique<TIntValueStringList>();
  Stream_ = Stream;
  Encoding_ = Enc ? Enc : Encoding::GetDefault();
  if (!Stream_) Size = 0;
  if (Size < 0) Size = std::max<int64_t>(Stream_->Size() - Stream_->Position(), 0);
  StreamSize_ = Size;
  TotalLength_ = Size;
  if (Encoding_ == Encoding::GetUnicode()) TotalLength_ = Size / 2;
  ByteBuffer_.resize(kBlockSize);
  SetTextLengthFromTotal();
  // With no stream there is nothing to read: an empty text in text mode.
  if (!Stream_) StoredBlocks_.reset();
}

void TParser::ReadNextBlock() {
  if (BlockSize_ > 0) {
    StoredBlocks_->Add(Text_, BlockSize_);
    BlockStart_ += BlockSize_;
    BlockSize_ = 0;
  }
  Text_.clear();
  const int64_t Remaining = StreamSize_ - BytesRead_;
  if (StreamEnded_ || Remaining <= 0) {
    // Everything announced has been delivered: the text ends here.
    StreamEnded_ = true;
    TotalLength_ = CharsRead_;
    SetTextLengthFromTotal();
    return;
  }
  const bool Raw = Encoding_ == Encoding::GetDefault() || Encoding_ == Encoding::GetUTF8();
  const int32_t N = int32_t(std::min<int64_t>(Remaining, kBlockSize));
  int32_t Got;
  if (Raw) {
    Text_.resize(size_t(N));
    Got = std::max(Stream_->Read(Text_.data(), N), 0);
    Text_.resize(size_t(Got));
    BlockSize_ = Got;
  } else {
    // A UTF-16 unit or surrogate pair split by the previous block comes first.
    const int32_t CarryLen = int32_t(Carry_.size());
    std::copy(Carry_.begin(), Carry_.end(), ByteBuffer_.begin());
    Carry_.clear();
    const int32_t Want = std::min<int32_t>(N, kBlockSize - CarryLen);
    Got = std::max(Stream_->Read(ByteBuffer_.data() + CarryLen, Want), 0);
    int32_t Avail = CarryLen + Got;
    const bool Utf16 =
        Encoding_ == Encoding::GetUnicode() || Encoding_ == Encoding::GetBigEndianUnicode();
    if (Utf16 && Got > 0 && BytesRead_ + Got < StreamSize_) {
      int32_t Keep = Avail % 2;
      if (Avail - Keep >= 2) {
        const bool LE = Encoding_ == Encoding::GetUnicode();
        const int32_t P = Avail - Keep - 2;
        const uint16_t Unit = LE ? uint16_t(ByteBuffer_[size_t(P)] | ByteBuffer_[size_t(P + 1)] << 8)
                                 : uint16_t(ByteBuffer_[size_t(P)] << 8 | ByteBuffer_[size_t(P + 1)]);
        if (Unit >= 0xD800 && Unit <= 0xDBFF) Keep += 2;
      }
      Carry_.assign(ByteBuffer_.begin() + (Avail - Keep), ByteBuffer_.begin() + Avail);
      Avail -= Keep;
    }
    Text_ = Avail > 0 ? Encoding_->GetStringRange(ByteBuffer_, 0, Avail) : AnsiString();
    BlockSize_ = int32_t(std::min<size_t>(Text_.size(), size_t(kMaxWindow)));
  }
  BytesRead_ += Got;
  CharsRead_ += BlockSize_;
  if (Got == 0) StreamEnded_ = true;  // the stream delivered less than announced
  if (StreamEnded_ || BytesRead_ >= StreamSize_) {
    if (!Carry_.empty()) {
      // A dangling half unit at the very end: let the encoding decide.
      AnsiString Tail = Encoding_->GetStringRange(Carry_, 0, int32_t(Carry_.size()));
      Carry_.clear();
      Text_ += Tail;
      BlockSize_ += int32_t(Tail.size());
      CharsRead_ += int64_t(Tail.size());
    }
    StreamEnded_ = true;
    TotalLength_ = CharsRead_;
  } else if (!Raw) {
    // The converted length is known only for what has been read; the bytes
    // still to come count one character each until they are converted.
    TotalLength_ = std::max<int64_t>(CharsRead_ + (StreamSize_ - BytesRead_), CharsRead_ + 1);
  }
  SetTextLengthFromTotal();
}

char TParser::GetStoredChar(int32_t P) {
  if (P >= 1 && StoredBlocks_) {
    int64_t Before = 0;
    for (int32_t I = 0; I < StoredBlocks_->GetCount(); ++I) {
      const int32_t Len = StoredBlocks_->GetValue(I);
      if (Before + Len >= P) return StoredBlocks_->GetKey(I)[size_t(P - Before - 1)];
      Before += Len;
    }
  }
  throw Exception("Parser cannot get the stored char");
}

void TParser::DropStoredBlocks() {
  if (!StoredBlocks_) return;
  int32_t D = 0;
  while (StoredBlocks_->GetCount() > 0) {
    const int32_t Len = StoredBlocks_->GetValue(0);
    if (int64_t(D) + Len >= PrevPos_) break;
    D += Len;
    StoredBlocks_->Delete(0);
  }
  if (D > 0) {
    Pos_ -= D;
    PrevPos_ -= D;
    LineStart_ -= D;
    PrevLineStart_ -= D;
    BlockStart_ -= D;
    Dropped_ += D;
    SetTextLengthFromTotal();
  }
}

void TParser::GetText(AnsiString& Text, int32_t Start, int32_t Length) {
  Text.clear();
  if (Length <= 0) return;
  if (!Stream_) {
    if (Start < 1 || Start > int32_t(Text_.size())) return;
    Text = Text_.substr(size_t(Start - 1), size_t(Length));
    return;
  }
  if (Start >= BlockStart_) {
    const size_t From = size_t(Start - BlockStart_);
    if (From < Text_.size()) Text = Text_.substr(From, size_t(Length));
    return;
  }
  if (Start < 1) throw Exception("Parser cannot get the stored char");
  AnsiStringBuilder Builder(Length);
  int32_t Need = Length;
  int64_t Before = 0;
  for (int32_t I = 0; I < StoredBlocks_->GetCount() && Need > 0; ++I) {
    const int32_t Len = StoredBlocks_->GetValue(I);
    if (Before + Len >= Start) {
      const int32_t From = int32_t(std::max<int64_t>(Start - Before - 1, 0));
      const int32_t Take = std::min(Len - From, Need);
      Builder.AppendRange(StoredBlocks_->GetKey(I), From, Take);
      Need -= Take;
    }
    Before += Len;
  }
  if (Need > 0) Builder.AppendRange(Text_, 0, Need);
  Text = Builder.ToString();
}

}  // namespace ax
