/* The public header compiles as C: a C application includes it as it stands. */
#include "apps/zova/lib/zova.h"

int zova_c_header_check(void);

int zova_c_header_check(void) {
  ZOVA_Connection connection = 0;
  ZOVA_Watch watch = {0, 0};
  uint32_t ms = 0;
  return ZOVA_ConnectionGetWatch(connection, &watch, &ms) == ZOVA_STATUS_INVALID_HANDLE ? 0 : 1;
}
