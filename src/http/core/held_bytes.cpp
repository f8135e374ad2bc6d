/*
 * Holds the process's single count, created on first use.
 */
#include "http/core/held_bytes.h"

namespace quillo::http {

HeldBytes& heldBytes() {
  static HeldBytes count;
  return count;
}

}  // namespace quillo::http
