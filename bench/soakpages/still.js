/* still.js - no requests and no updates: the start page as loaded, nothing more. A variant
 * for bench/window_soak.sh. */
