#pragma once
// The Blender routes (prefix "/blender", tag "Blender"): find Blender, install the add-on into it,
// export a processed recording to a `.blend` scene, open a scene in Blender. A Blender path from
// a request must be an existing executable file named "blender…" (else 400, never run); Blender
// always runs without a shell. An export holds its worker thread until Blender ends; a second
// export of a recording whose export still runs is refused (409).

#include "server/api/http/router.h"

namespace quiltra::server {

Router make_blender_router();

}  // namespace quiltra::server
