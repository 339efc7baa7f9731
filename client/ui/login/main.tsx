import { mount } from '../mount';
import { SignInScreen } from './SignInScreen';

mount(<SignInScreen />);
