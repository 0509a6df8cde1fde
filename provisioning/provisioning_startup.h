// Start-up of phone provisioning: loads the plug-and-play description and the ring tones and
// registers the services that the web server and the call ports call.
#pragma once

// Main thread, before the worker threads start and after the built-in web files are
// registered (the files come through read_web_file).
void start_provisioning();
