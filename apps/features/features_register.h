// Start-up of the feature codes and service flags: fills their call_apps entries. Called once by
// start-up before the worker threads run.
#pragma once

void features_register();
