// Stream detection and the processing driver.
#include "connection/connection.h"

namespace iminsp {

int32_t CConnectionJabber::Detect(int32_t, const uint8_t*, uint32_t) { return DETECT_REJECTED; }

void CConnectionJabber::Process(int32_t, const uint8_t*, uint32_t, SendOnwardCallback, AnalyseBlockCallback) {}

}  // namespace iminsp
