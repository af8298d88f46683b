/* xhr.js - the start page's poll made with XMLHttpRequest, a new request object and new
 * texts (textContent) for every poll. A variant for bench/window_soak.sh. */
(function () {
  'use strict';

  var POLL_MS = 1000;
  /* Track logging on at 60 s / 50 m; "since" is the highest id, so no track rows come back. */
  var HOST_STAT = '/getSetHostStat/60/50/1/4294967295';
  var REQUEST_TIMEOUT_MS = 5000;

  function show(id, text) {
    document.getElementById(id).textContent = text;
  }

  function label(name) {
    return document.body.getAttribute('data-' + name) || '';
  }

  /* done(text) with the body of a 200 reply, or done(null, why) */
  function request(method, path, body, done) {
    var xhr = new XMLHttpRequest();
    xhr.open(method, path, true);
    xhr.timeout = REQUEST_TIMEOUT_MS;
    xhr.onload = function () {
      if (xhr.status === 200) done(xhr.responseText);
      else done(null, xhr.status + ' ' + xhr.statusText);
    };
    xhr.onerror = xhr.ontimeout = function () { done(null, label('offline')); };
    xhr.send(body);
  }

  var polling = false; /* one poll at a time: a slow answer delays the next, never doubles it */

  function poll() {
    if (polling) return;
    polling = true;
    request('POST', HOST_STAT, '*', function (text, why) {
      polling = false;
      if (text !== null) {
        show('tc_ship', text);
        show('tc_status', label('updated') + ' ' + new Date().toLocaleTimeString());
      } else {
        show('tc_status', why);
      }
    });
  }

  window.addEventListener('load', function () {
    request('GET', '/hostversion', null, function (text, why) {
      show('tc_host', text !== null ? text : why);
    });
    poll();
    setInterval(poll, POLL_MS);
  });
})();
