/* start.js - the start page's script: shows the host version document once and the own-ship
 * state once a second, as plain text, exactly as the native side answers them.
 *
 * The page runs for days, and the web engine frees what a finished request leaves behind
 * only in its garbage collections, which it starts mostly by the growth of the script heap.
 * The requests are made with fetch: its promises grow that heap enough for a collection
 * every 10 to 20 minutes. With XMLHttpRequest the renderer grew by 45 MB and more, over an
 * hour of polling, before its first collection (bench/window_soak.sh).
 */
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

  /* done(text) with the body of a 200 reply, or done(null, why); called once. */
  function request(method, path, body, done) {
    var stop = new AbortController();
    var timer = setTimeout(function () { stop.abort(); }, REQUEST_TIMEOUT_MS);
    fetch(path, { method: method, body: body, signal: stop.signal })
      .then(function (reply) {
        return reply.text().then(function (text) {
          return reply.status === 200 ? [text] : [null, reply.status + ' ' + reply.statusText];
        });
      })
      .catch(function () { return [null, label('offline')]; })
      .then(function (answer) {
        clearTimeout(timer);
        done(answer[0], answer[1]);
      });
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
