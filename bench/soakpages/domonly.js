/* domonly.js - no requests: once a second the start page's two texts are replaced by a text
 * of the host state's size and the time, as the poll would. A variant for
 * bench/window_soak.sh. */
(function () {
  'use strict';

  var POLL_MS = 1000;
  var n = 0;

  function show(id, text) {
    document.getElementById(id).textContent = text;
  }

  window.addEventListener('load', function () {
    setInterval(function () {
      n++;
      show('tc_ship', '{"fix":0,"latY":999,"lonX":999,"n":' + n + ',"pad":"' + 'x'.repeat(200) + '"}');
      show('tc_status', 'Updated ' + new Date().toLocaleTimeString());
    }, POLL_MS);
  });
})();
