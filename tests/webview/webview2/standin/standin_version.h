/* The stand-in engine's "browser version": what its environment answers,
   and the DLL build's version resource, whose ProductVersion string the
   real loader answers GetAvailableCoreWebView2BrowserVersionString with.
   Shaped like the engine's own versions, so that version comparisons in
   the host work on it. (Also read by the resource compiler: C only.) */
#define STANDIN_VERSION_TEXT "130.0.2849.80"
#define STANDIN_VERSION_NUMBERS 130, 0, 2849, 80
