// The run's shared state.
#pragma once

class BuiltinInfoGetter;
class UpdatePackageInfoGetter;

// The eMMC's size in 512-byte blocks, read once at start.
extern int g_mmcblk;
// The one store of installed versions, and the one package reader.
extern BuiltinInfoGetter* g_builtinInfo;
extern UpdatePackageInfoGetter* g_updatePackageInfo;
