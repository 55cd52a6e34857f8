// Compressed XMBS messages: the frame coded with LZHUF in one byte-string pair.
#include <memory>
#include <utility>

#include "legacy/xmbs/lzhuf.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/result_codes.h"

namespace legacy::xmbs {

int XMBS_CTpdu::Compress() {
  auto frame = std::make_unique<uint8_t[]>(kCompressFrameBuffer);
  uint32_t frame_len = 0;
  if (int rc = Pack(frame.get(), kCompressFrameBuffer, &frame_len); rc != kXmbsOk) return rc;
  auto code = std::make_unique<uint8_t[]>(kCompressCodeBuffer);
  const uint32_t coded = LzhufEncode(frame.get(), frame_len, code.get(), kCompressCodeBuffer);
  // A cut code would reach the receiver as a corrupted message: keep this one whole.
  if (4ull + coded > kCompressCodeBuffer) return kXmbsTooLarge;
  RemoveAll();
  msgId = kMsgIdCompressed;
  SetBytes(kCompressedKey, code.get(), 4 + coded);
  return kXmbsOk;
}

int XMBS_CTpdu::Decompress() {
  const XMBS_CTkeyValuePair* pair = pairs.Find(kCompressedKey);
  if (pair == nullptr || pair->type != kTypeBytes) return kXmbsOk;
  const uint8_t* code = pair->count != 0 ? pair->value.bytes : nullptr;
  const uint32_t code_len = pair->count;
  const uint32_t count = LzhufCodedCount(code, code_len);
  if (count < kMinFrameLength || count > kCompressFrameBuffer) return kXmbsTooLarge;
  auto frame = std::make_unique<uint8_t[]>(kCompressFrameBuffer);
  const uint32_t n = LzhufDecode(code, code_len, frame.get(), kCompressFrameBuffer);
  if (n != count) return kXmbsNoFnd;
  // Unpack into a scratch message first, so a bad frame leaves this one as it came.
  XMBS_CTpdu restored;
  restored.w0 = w0;
  uint32_t consumed = 0;
  if (int rc = restored.Unpack(frame.get(), n, &consumed); rc != kXmbsOk) return rc;
  sender = restored.sender;
  receiver = restored.receiver;
  senderObj = restored.senderObj;
  receiverObj = restored.receiverObj;
  msgId = restored.msgId;
  w6 = restored.w6;
  status = restored.status;
  w8 = restored.w8;
  w9 = restored.w9;
  std::swap(pairs.pairs.head, restored.pairs.pairs.head);
  std::swap(pairs.pairs.tail, restored.pairs.pairs.tail);
  std::swap(pairs.pairs.count, restored.pairs.pairs.count);
  return kXmbsOk;
}

}  // namespace legacy::xmbs
