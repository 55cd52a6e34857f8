// Compiled by the base_status_must_be_used tests: a call whose Status or Result is
// dropped (TESSIVA_DROPPED) must fail the build; the same call cast to void must not.
#include "base/error.h"

base::Status Save() { return base::Ok(); }
base::Result<int> Count() { return 1; }

void Caller() {
#ifdef TESSIVA_DROPPED
  TESSIVA_DROPPED;
#else
  (void)Save();
  (void)Count();
#endif
}
