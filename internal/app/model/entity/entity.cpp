// The records are plain data; their JSON keys live in the field tables of entity.h.
#include "internal/app/model/entity/entity.h"
