/* collect.js - lean.js with a forced garbage collection every 30 polls, to tell garbage from
 * a leak. The engine offers gc() only when told to:
 *   QTWEBENGINE_CHROMIUM_FLAGS=--js-flags=--expose-gc bash bench/window_soak.sh build 30 \
 *     bench/soakpages/collect.js
 * A variant for bench/window_soak.sh. */
(function () {
  'use strict';

  var POLL_MS = 1000;
  var HOST_STAT = '/getSetHostStat/60/50/1/4294967295';
  var polling = false;
  var xhr = new XMLHttpRequest();
  var ship = null, status = null;
  var polls = 0;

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
    if (++polls % 30 === 0 && typeof gc === 'function') gc();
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
