#include "veskcore/internal/adapter/managed_checkpoint_parent.h"
