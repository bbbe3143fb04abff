// The page's entry. Each screen registers itself with the frame when it is imported, with its
// place and group in the menu. A new screen is its own file under screens/ and one line here.
import { boot } from './core/frame.js';
// The parts the frame draws itself: the Terms of Use gate and the running job's card and strip.
import './parts/terms.js';
import './parts/progress.js';
import './screens/home.js';
import './screens/restore.js';
import './screens/phones.js';
import './screens/files.js';
import './screens/dest.js';
import './screens/schedule.js';
import './screens/history.js';
import './screens/settings.js';

boot();
