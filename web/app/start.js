/* start.js - the start page's script: shows the host version document once and the own-ship
 * state once a second, as plain text, exactly as the native side answers them.
 *
 * The page runs for days. The web engine collects the garbage of a finished request late,
 * so what each poll leaves behind is kept small: one request object for every poll, its
 * handlers made once, and the texts changed in place in their existing text nodes. */
(function () {
  'use strict';

  var POLL_MS = 1000;
  /* Track logging on at 60 s / 50 m; "since" is the highest id, so no track rows come back. */
  var HOST_STAT = '/getSetHostStat/60/50/1/4294967295';
  var REQUEST_TIMEOUT_MS = 5000;

  /* The one text node inside element id, made when the element has none. */
  function textNode(id) {
    var element = document.getElementById(id);
    if (element.childNodes.length !== 1 || element.firstChild.nodeType !== Node.TEXT_NODE)
      element.textContent = '';
    if (!element.firstChild)
      element.appendChild(document.createTextNode(''));
    return element.firstChild;
  }

  function show(node, text) {
    if (node.data !== text) node.data = text;
  }

  function label(name) {
    return document.body.getAttribute('data-' + name) || '';
  }

  /* Sends method path with body on xhr, which must be idle; xhr's handlers report. */
  function send(xhr, method, path, body) {
    xhr.open(method, path, true);
    xhr.timeout = REQUEST_TIMEOUT_MS;
    xhr.send(body);
  }

  /* Sets xhr's handlers once: done(text) with the body of a 200 reply, or done(null, why). */
  function onAnswer(xhr, done) {
    xhr.onload = function () {
      if (xhr.status === 200) done(xhr.responseText);
      else done(null, xhr.status + ' ' + xhr.statusText);
    };
    xhr.onerror = xhr.ontimeout = function () { done(null, label('offline')); };
  }

  var pollRequest = new XMLHttpRequest();
  var polling = false; /* one poll at a time: a slow answer delays the next, never doubles it */
  var ship = null, status = null; /* the text nodes the poll changes */

  onAnswer(pollRequest, function (text, why) {
    polling = false;
    if (text !== null) {
      show(ship, text);
      show(status, label('updated') + ' ' + new Date().toLocaleTimeString());
    } else {
      show(status, why);
    }
  });

  function poll() {
    if (polling) return;
    polling = true;
    send(pollRequest, 'POST', HOST_STAT, '*');
  }

  window.addEventListener('load', function () {
    var host = textNode('tc_host');
    ship = textNode('tc_ship');
    status = textNode('tc_status');
    var versionRequest = new XMLHttpRequest();
    onAnswer(versionRequest, function (text, why) {
      show(host, text !== null ? text : why);
    });
    send(versionRequest, 'GET', '/hostversion', null);
    poll();
    setInterval(poll, POLL_MS);
  });
})();
