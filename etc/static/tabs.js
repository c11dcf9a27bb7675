'use strict';

/* One tab leads among the tabs of the panel in a browser: it alone holds the log stream and
   passes what it reads on to the others (panel.js), so that ten tabs hold one of the six
   connections a browser keeps to a host over HTTP/1.1, not ten.

   Web Locks choose the leader where the browser offers them (a page over HTTPS, or on
   localhost): the lock is held until the tab goes, and passes to the next tab at once. Elsewhere
   the tabs agree over a channel of their own: a tab claims the lead and takes it unless the
   leader, or a claim that ranks before its own, answers within CLAIM_MS; a leader that goes says
   so; a tab that has heard of no leader for LEADER_CHECK_MS claims again, which a living leader
   answers at once. Should two take the lead at once, the one that ranks later gives it up. */

const CLAIM_MS = 250;
const LEADER_CHECK_MS = 5000;

// Makes this tab one that may lead under `name`: onLead() once it takes the lead, onResign()
// should it give it up again.
function leadAmongTabs(name, { onLead, onResign }) {
  if (navigator.locks) {
    navigator.locks.request(name, () => {
      onLead();
      return new Promise(() => {});
    });
    return;
  }
  const channel = new BroadcastChannel(`${name}:lead`);
  const rank = Math.random();
  let leading = false;
  let claiming = false;
  let heardAt = 0;
  const say = (kind) => channel.postMessage({ kind, rank });
  const claim = () => {
    if (leading || claiming) return;
    claiming = true;
    say('claim');
    setTimeout(() => {
      if (!claiming) return;
      claiming = false;
      leading = true;
      say('lead');
      onLead();
    }, CLAIM_MS);
  };
  const resign = () => {
    leading = false;
    onResign();
  };
  channel.onmessage = ({ data }) => {
    if (data.kind === 'claim') {
      if (leading) say('lead');
      else if (claiming && data.rank < rank) claiming = false;
    } else if (data.kind === 'lead') {
      heardAt = Date.now();
      claiming = false;
      if (leading && data.rank < rank) resign();
    } else if (data.kind === 'resign') {
      heardAt = 0;
      claim();
    }
  };
  window.addEventListener('pagehide', () => {
    if (leading) say('resign');
  });
  // A page kept by the browser for going back to has given its lead away on leaving.
  window.addEventListener('pageshow', (event) => {
    if (!event.persisted) return;
    if (leading) resign();
    claim();
  });
  setInterval(() => {
    if (!leading && Date.now() - heardAt > LEADER_CHECK_MS) claim();
  }, LEADER_CHECK_MS);
  claim();
}
