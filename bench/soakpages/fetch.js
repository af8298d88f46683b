/* fetch.js - the start page's poll made with fetch instead of XMLHttpRequest; the same
 * requests and the same text updates. A variant for bench/window_soak.sh. */
(function () {
  'use strict';

  var POLL_MS = 1000;
  var HOST_STAT = '/getSetHostStat/60/50/1/4294967295';

  function show(id, text) {
    document.getElementById(id).textContent = text;
  }

  var polling = false;

  function poll() {
    if (polling) return;
    polling = true;
    fetch(HOST_STAT, { method: 'POST', body: '*' })
      .then(function (reply) { return reply.text(); })
      .then(function (text) {
        show('tc_ship', text);
        show('tc_status', 'Updated ' + new Date().toLocaleTimeString());
      }, function () { show('tc_status', 'offline'); })
      .then(function () { polling = false; });
  }

  window.addEventListener('load', function () {
    poll();
    setInterval(poll, POLL_MS);
  });
})();
