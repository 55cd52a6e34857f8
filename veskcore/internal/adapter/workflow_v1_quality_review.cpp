#include "veskcore/internal/adapter/workflow_v1_quality_review.h"
