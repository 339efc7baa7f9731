import { mount } from '../mount';
import { isShellPath, NotFound } from '../notfound/NotFound';
import { Shell } from './Shell';

// Every unknown address is answered with this page (the bundle's lookup rule): say so instead of
// opening the application under a wrong address.
mount(isShellPath(window.location.pathname) ? <Shell /> : <NotFound />);
