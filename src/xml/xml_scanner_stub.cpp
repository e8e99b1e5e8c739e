#include "xml/xml.h"
namespace iminsp {
void CXmlScanner::Clear() { *this = CXmlScanner(); }
}
