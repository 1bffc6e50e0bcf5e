#include "protocol/Ovax_proto.h"
