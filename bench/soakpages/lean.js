/* lean.js - the start page's poll with the least per-poll garbage: one XMLHttpRequest
 * object opened again for every poll, handlers set once, and the texts changed in place in
 * their existing text nodes. A variant for bench/window_soak.sh. */
(function () {
  'use strict';

  var POLL_MS = 1000;
  var HOST_STAT = '/getSetHostStat/60/50/1/4294967295';
  var polling = false;
  var xhr = new XMLHttpRequest();
  var ship = null, status = null;

  function textOf(id) {
    var el = document.getElementById(id);
    if (!el.firstChild) el.appendChild(document.createTextNode(''));
    return el.firstChild;
  }

  function set(node, text) {
    if (node.data !== text) node.data = text;
  }

  xhr.onload = function () {
    polling = false;
    if (xhr.status === 200) {
      set(ship, xhr.responseText);
      set(status, 'Updated ' + new Date().toLocaleTimeString());
    } else {
      set(status, xhr.status + ' ' + xhr.statusText);
    }
  };
  xhr.onerror = xhr.ontimeout = function () {
    polling = false;
    set(status, 'offline');
  };

  function poll() {
    if (polling) return;
    polling = true;
    xhr.open('POST', HOST_STAT, true);
    xhr.timeout = 5000;
    xhr.send('*');
  }

  window.addEventListener('load', function () {
    ship = textOf('tc_ship');
    status = textOf('tc_status');
    poll();
    setInterval(poll, POLL_MS);
  });
})();
