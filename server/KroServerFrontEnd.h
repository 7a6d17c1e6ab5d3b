// The one place that says which component serves the file-transfer
// protocols: the application object creates it as its only root component,
// "kroServer".
#pragma once

#include "base/OwnPtr.h"
#include "framework/StrellComponent.h"

OwnPtr<StrellComponent> CreateKroServerFrontEnd();
