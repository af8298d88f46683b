/* nodom.js - the start page's XMLHttpRequest poll, but the answers are only kept in a
 * variable: the document is never changed. A variant for bench/window_soak.sh. */
(function () {
  'use strict';

  var POLL_MS = 1000;
  var HOST_STAT = '/getSetHostStat/60/50/1/4294967295';
  var last = '';
  var polling = false;

  function poll() {
    if (polling) return;
    polling = true;
    var xhr = new XMLHttpRequest();
    xhr.open('POST', HOST_STAT, true);
    xhr.timeout = 5000;
    xhr.onload = xhr.onerror = xhr.ontimeout = function () {
      polling = false;
      last = xhr.responseText;
    };
    xhr.send('*');
  }

  window.addEventListener('load', function () {
    poll();
    setInterval(poll, POLL_MS);
  });
})();
