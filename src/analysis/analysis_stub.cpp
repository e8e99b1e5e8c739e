#include "analysis/analysis.h"
namespace iminsp {
CExtractionResult::~CExtractionResult() {}
uint8_t AllocateReplySlotImpl(uint32_t, uint32_t) { return 0; }
}
